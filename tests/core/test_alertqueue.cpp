/*
 * Tests how AlertQueue numbers its entries and decides which connections to hold back. Entries
 * fill slots from 0 upwards, and removing one moves the later ones down, so whoever remembers a
 * slot number must lower it too. A small model of the open alert windows does that and is compared
 * with the queue after each removal. Other tests cover slots outside the entries, a full queue,
 * and matching by address or port. Each test builds its own queue, so none depends on another.
 */
#include "core/AlertQueue.h"

#include <QtTest>
#include <vector>

using namespace varnhold;

// Qt Test runs the private slots as tests, except that holdsBack_data() only supplies the rows for
// holdsBack(). The two are tied together by the _data suffix, so rename both or neither.
class TestAlertQueue : public QObject {
    Q_OBJECT

private slots:
    void closeFirstOfTwo();
    void closeLast();
    void slotOutsideEntriesChangesNothing();
    void windowsKeepTheirSlotInStep();
    void fullQueueRefuses();
    void holdsBack_data();
    void holdsBack();
    void holdsBackIgnoresStaleSlots();
};

namespace {

QString s(const char* text)
{
    return QString::fromLatin1(text);
}

// Each open alert window's remembered slot and connection, as the main window keeps them.
struct Window {
    // Index of the window's entry in the queue; it goes stale when an earlier entry is removed
    // unless it is lowered as well.
    int t;
    QString RemA, RemP, LocP;
};

// Closes a window: removes its entry and lowers the slot of every later window.
void closeWindow(AlertQueue& queue, std::vector<Window>& windows, size_t which)
{
    // Copied first, because erase() destroys the element it comes from while the loop below still
    // needs the number.
    const int removed = windows[which].t;
    // A failed check returns from this helper only: the window list stays as it was and the
    // calling test goes on.
    QVERIFY(queue.ShiftAlertList(removed));
    windows.erase(windows.begin() + qsizetype(which));
    for (Window& w : windows) {
        // Slots below the removed one keep their number. Removing slot 0 of 0, 1, 2 turns the
        // remaining 1 and 2 into 0 and 1.
        if (w.t > removed)
            --w.t;
    }
}

// Equal counts rule out surplus entries, and looking each window up by its own slot shows that no
// slot number has drifted.
void expectEntries(const AlertQueue& queue, const std::vector<Window>& windows)
{
    QCOMPARE(queue.AlertCount(), int(windows.size()));
    for (const Window& w : windows) {
        QCOMPARE(queue.AlertRemA(w.t), w.RemA);
        QCOMPARE(queue.AlertRemP(w.t), w.RemP);
        QCOMPARE(queue.AlertLocP(w.t), w.LocP);
    }
}

} // namespace

// append() returns the slot it filled. After slot 0 is removed, all three texts of the second
// connection must be found there, not just its address.
void TestAlertQueue::closeFirstOfTwo()
{
    AlertQueue queue;
    QCOMPARE(queue.append(s("203.0.113.7"), s("1025"), s("139")), 0);
    QCOMPARE(queue.append(s("203.0.113.8"), s("1026"), s("445")), 1);
    QCOMPARE(queue.AlertCount(), 2);

    QVERIFY(queue.ShiftAlertList(0));
    QCOMPARE(queue.AlertCount(), 1);
    QCOMPARE(queue.AlertRemA(0), s("203.0.113.8"));
    QCOMPARE(queue.AlertRemP(0), s("1026"));
    QCOMPARE(queue.AlertLocP(0), s("445"));

    QVERIFY(queue.ShiftAlertList(0));
    QCOMPARE(queue.AlertCount(), 0);
}

void TestAlertQueue::closeLast()
{
    AlertQueue queue;
    queue.append(s("203.0.113.7"), s("1025"), s("139"));
    queue.append(s("203.0.113.8"), s("1026"), s("445"));

    QVERIFY(queue.ShiftAlertList(1));
    QCOMPARE(queue.AlertCount(), 1);
    QCOMPARE(queue.AlertRemA(0), s("203.0.113.7"));
    // The freed slot is taken by the next alert.
    QCOMPARE(queue.append(s("203.0.113.9"), s("1027"), s("21")), 1);
    QCOMPARE(queue.AlertRemA(1), s("203.0.113.9"));
}

void TestAlertQueue::slotOutsideEntriesChangesNothing()
{
    AlertQueue queue;
    QVERIFY(!queue.ShiftAlertList(0));
    QCOMPARE(queue.AlertCount(), 0);

    queue.append(s("203.0.113.7"), s("1025"), s("139"));
    // With one entry only slot 0 is valid. The values tried are the first free slot, one beyond
    // it, a negative index and the first index past the whole array; the entry must survive them
    // all.
    for (int t : {1, 2, -1, AlertQueue::kSlots}) {
        QVERIFY(!queue.ShiftAlertList(t));
        QCOMPARE(queue.AlertCount(), 1);
        QCOMPARE(queue.AlertRemA(0), s("203.0.113.7"));
    }
    QCOMPARE(queue.AlertRemA(-1), QString());
    QCOMPARE(queue.AlertLocP(AlertQueue::kSlots), QString());
}

void TestAlertQueue::windowsKeepTheirSlotInStep()
{
    AlertQueue queue;
    std::vector<Window> windows;
    const char* const connections[][3] = {{"203.0.113.1", "1025", "139"},
                                          {"203.0.113.2", "1026", "445"},
                                          {"203.0.113.3", "1027", "21"}};
    for (const auto& c : connections) {
        const int t = queue.append(s(c[0]), s(c[1]), s(c[2]));
        windows.push_back({t, s(c[0]), s(c[1]), s(c[2])});
    }
    expectEntries(queue, windows);

    // Oldest first: each close must remove its own entry, leaving the others' in their slots.
    while (!windows.empty()) {
        closeWindow(queue, windows, 0);
        expectEntries(queue, windows);
    }

    // Middle first, then the rest.
    windows.clear();
    for (const auto& c : connections) {
        const int t = queue.append(s(c[0]), s(c[1]), s(c[2]));
        windows.push_back({t, s(c[0]), s(c[1]), s(c[2])});
    }
    // The third window drops from slot 2 to slot 1 and now follows the first in the vector, so
    // closing index 1 again removes the connection ending in .3.
    closeWindow(queue, windows, 1);
    expectEntries(queue, windows);
    QCOMPARE(windows[1].t, 1);
    closeWindow(queue, windows, 1);
    expectEntries(queue, windows);
    closeWindow(queue, windows, 0);
    QCOMPARE(queue.AlertCount(), 0);
}

void TestAlertQueue::fullQueueRefuses()
{
    AlertQueue queue;
    for (int k = 0; k < AlertQueue::kSlots; ++k) {
        QVERIFY(!queue.isFull());
        // Each address is its own slot number as text, so a later read shows which entry a slot
        // holds. The last one reads "1000", which makes kSlots 1001.
        QCOMPARE(queue.append(QString::number(k), s("1025"), s("139")), k);
    }
    QVERIFY(queue.isFull());
    QCOMPARE(queue.append(s("203.0.113.7"), s("80"), s("4000")), -1);
    QCOMPARE(queue.AlertCount(), AlertQueue::kSlots);
    // The refused connection shares no field with the stored entries, which have remote port 1025
    // and local port 139. Being held back here would mean the failed append had left it in the
    // queue.
    QVERIFY(!queue.holdsBack(s("203.0.113.7"), s("80"), s("4000")));
    QCOMPARE(queue.AlertRemA(AlertQueue::kSlots - 1), s("1000"));

    // Closing one window makes room again.
    QVERIFY(queue.ShiftAlertList(500));
    QVERIFY(!queue.isFull());
    // Entry "501" has moved into slot 500 and "1000" into slot 999, which frees the last slot,
    // 1000, for the append below.
    QCOMPARE(queue.AlertRemA(500), s("501"));
    QCOMPARE(queue.append(s("203.0.113.7"), s("80"), s("4000")), AlertQueue::kSlots - 1);
}

// Column names and types must match the QFETCH lines in holdsBack(). One shared field is enough to
// hold a connection back, so the first four rows each match an entry in a single field.
void TestAlertQueue::holdsBack_data()
{
    QTest::addColumn<QString>("RemA");
    QTest::addColumn<QString>("RemP");
    QTest::addColumn<QString>("LocP");
    QTest::addColumn<bool>("held");

    // The queue holds 203.0.113.7:1025 -> 139 and 203.0.113.8:80 -> 4000.
    QTest::newRow("address alone") << "203.0.113.7"
                                   << "2000"
                                   << "3000" << true;
    QTest::newRow("remote port alone") << "198.51.100.9"
                                       << "80"
                                       << "3000" << true;
    QTest::newRow("local port alone") << "198.51.100.9"
                                      << "2000"
                                      << "139" << true;
    QTest::newRow("second entry's address") << "203.0.113.8"
                                            << "2000"
                                            << "3000" << true;
    QTest::newRow("no field shared") << "198.51.100.9"
                                     << "2000"
                                     << "3000" << false;
    // Both ports occur in the first entry but swapped, so this row fails if a port is compared
    // with the wrong field.
    QTest::newRow("remote port as local port") << "198.51.100.9"
                                               << "139"
                                               << "1025" << false;
    // Leading zeros make each text differ from a stored one although the numbers are equal: "080"
    // does not match "80".
    QTest::newRow("text, not number") << "203.0.113.07"
                                      << "080"
                                      << "0139" << false;
}

void TestAlertQueue::holdsBack()
{
    QFETCH(QString, RemA);
    QFETCH(QString, RemP);
    QFETCH(QString, LocP);
    QFETCH(bool, held);

    AlertQueue queue;
    queue.append(s("203.0.113.7"), s("1025"), s("139"));
    queue.append(s("203.0.113.8"), s("80"), s("4000"));
    QCOMPARE(queue.holdsBack(RemA, RemP, LocP), held);
}

void TestAlertQueue::holdsBackIgnoresStaleSlots()
{
    AlertQueue queue;
    queue.append(s("203.0.113.7"), s("1025"), s("139"));
    queue.append(s("203.0.113.8"), s("80"), s("4000"));
    // The later entry goes first, so neither removal has anything to move down and both old texts
    // stay. Removing slot 0 first would overwrite the text ending in .7.
    QVERIFY(queue.ShiftAlertList(1));
    QVERIFY(queue.ShiftAlertList(0));
    QCOMPARE(queue.AlertCount(), 0);

    // Slots 0 and 1 still hold the old texts; they hold nothing back.
    QCOMPARE(queue.AlertRemA(1), s("203.0.113.8"));
    // These two connections match the leftover texts in every field, so a search that ran past
    // AlertCount() would hold them back.
    QVERIFY(!queue.holdsBack(s("203.0.113.7"), s("1025"), s("139")));
    QVERIFY(!queue.holdsBack(s("203.0.113.8"), s("80"), s("4000")));
}

// Supplies a main() that creates no application object. The moc file must be included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_APPLESS_MAIN(TestAlertQueue)
#include "test_alertqueue.moc"
