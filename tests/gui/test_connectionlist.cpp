// The connection list: how a table read becomes the list and reaches the check.
#include "TestProgram.h"
#include "TestSupport.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "gui/frmSplash.h"
#include "gui/frmAlert.h"
#include "core/modNetstat.h"
#include "core/platform/Registry.h"
#include "gui/frmOptions.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <cstring>
#include <random>

using namespace varnhold;
using namespace varnhold::test;

class ConnectionListTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        Fixture()
        {
            // Private addresses are accepted without rules, so the check itself stays quiet.
            main.options()->Check1->setChecked(true);
        }
        QStringList keys() const
        {
            QStringList out;
            for (int row = 0; row < main.listModel()->rowCount(); ++row)
                out << main.listModel()->key(row);
            return out;
        }
        QStringList rowTexts(int listRow) const
        {
            QStringList out;
            for (int column = 0; column < ConnectionListModel::ProgramColumn; ++column)
                out << main.listModel()->text(listRow, column);
            return out;
        }
    };

    static std::vector<TcpRow> established(int count, int firstPort = 1025)
    {
        std::vector<TcpRow> rows;
        for (int i = 0; i < count; ++i)
            rows.push_back(makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7",
                                   static_cast<uint16_t>(firstPort + i)));
        return rows;
    }

    // Every signal a model can send, counted.
    struct ModelSignals {
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        explicit ModelSignals(const QAbstractItemModel* model)
        {
            for (const char* signal :
                 {SIGNAL(rowsAboutToBeInserted(QModelIndex, int, int)),
                  SIGNAL(rowsInserted(QModelIndex, int, int)),
                  SIGNAL(rowsAboutToBeRemoved(QModelIndex, int, int)),
                  SIGNAL(rowsRemoved(QModelIndex, int, int)),
                  SIGNAL(rowsAboutToBeMoved(QModelIndex, int, int, QModelIndex, int)),
                  SIGNAL(rowsMoved(QModelIndex, int, int, QModelIndex, int)),
                  SIGNAL(dataChanged(QModelIndex, QModelIndex, QList<int>)),
                  SIGNAL(layoutAboutToBeChanged(QList<QPersistentModelIndex>,
                                                QAbstractItemModel::LayoutChangeHint)),
                  SIGNAL(layoutChanged(QList<QPersistentModelIndex>,
                                       QAbstractItemModel::LayoutChangeHint)),
                  SIGNAL(modelAboutToBeReset()), SIGNAL(modelReset()),
                  SIGNAL(headerDataChanged(Qt::Orientation, int, int))})
                spies.push_back(std::make_unique<QSignalSpy>(model, signal));
        }
        // Signals by name since the last call.
        QMap<QString, int> take()
        {
            QMap<QString, int> seen;
            for (const auto& spy : spies) {
                if (!spy->isEmpty())
                    seen[QString::fromLatin1(spy->signal()).section(QLatin1Char('('), 0, 0)] =
                        int(spy->size());
                spy->clear();
            }
            return seen;
        }
        QList<QVariantList> take(const char* name)
        {
            for (const auto& spy : spies) {
                if (spy->signal().startsWith(name))
                    return *spy;
            }
            return {};
        }
    };

    // What a view shows, kept by the model's signals alone: each row's texts, and the socket it
    // was inserted for. A change the model did not tell stays stale here, and an item that
    // silently took another socket shows.
    struct ShownRows {
        struct Shown {
            QStringList texts;
            TcpRow socket;
        };
        const ConnectionListModel* model;
        std::vector<Shown> rows;
        std::vector<QPersistentModelIndex> beforeLayout;

        explicit ShownRows(const ConnectionListModel* m) : model(m)
        {
            QObject::connect(m, &QAbstractItemModel::rowsInserted,
                             [this](const QModelIndex&, int first, int last) {
                                 for (int row = first; row <= last; ++row)
                                     rows.insert(rows.begin() + row,
                                                 {texts(row), model->tableRow(row)});
                             });
            QObject::connect(m, &QAbstractItemModel::rowsRemoved,
                             [this](const QModelIndex&, int first, int last) {
                                 rows.erase(rows.begin() + first, rows.begin() + last + 1);
                             });
            QObject::connect(
                m, &QAbstractItemModel::rowsMoved,
                [this](const QModelIndex&, int first, int last, const QModelIndex&, int before) {
                    const auto from = rows.begin();
                    if (before < first)
                        std::rotate(from + before, from + first, from + last + 1);
                    else
                        std::rotate(from + first, from + last + 1, from + before);
                });
            QObject::connect(m, &QAbstractItemModel::dataChanged,
                             [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                                 for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
                                     for (int c = topLeft.column(); c <= bottomRight.column(); ++c)
                                         rows[size_t(row)].texts[c] = text(row, c);
                             });
            // A change of layout carries the rows along by their persistent indexes, and lays
            // out and paints every row anew.
            QObject::connect(m, &QAbstractItemModel::layoutAboutToBeChanged, [this] {
                beforeLayout.clear();
                for (int row = 0; row < model->rowCount(); ++row)
                    beforeLayout.emplace_back(model->index(row, 0));
            });
            QObject::connect(m, &QAbstractItemModel::layoutChanged, [this] {
                std::vector<Shown> after(rows.size());
                for (size_t k = 0; k < beforeLayout.size(); ++k)
                    after[size_t(beforeLayout[k].row())] = rows[k];
                rows = std::move(after);
                for (int row = 0; row < model->rowCount(); ++row)
                    rows[size_t(row)].texts = texts(row);
            });
        }
        QString text(int row, int column) const
        {
            return model->index(row, column).data().toString();
        }
        QStringList texts(int row) const
        {
            QStringList out;
            for (int column = 0; column < model->columnCount(); ++column)
                out << text(row, column);
            return out;
        }
        bool current() const
        {
            if (int(rows.size()) != model->rowCount())
                return false;
            for (int row = 0; row < model->rowCount(); ++row) {
                if (rows[size_t(row)].texts != texts(row) ||
                    !sameSocket(rows[size_t(row)].socket, model->tableRow(row)))
                    return false;
            }
            return true;
        }
    };

    // Where `model` differs from a model filled from nothing with the same read; empty when not.
    static QString differenceFromFresh(const ConnectionListModel& model,
                                       const std::vector<TcpRow>& rows, bool showListening,
                                       const ProcessResolver& owners)
    {
        const StateNames names = InitStateNames();
        ConnectionListModel fresh(names, &owners);
        fresh.update(rows, connectionDirections(rows), showListening);
        if (model.rowCount() != fresh.rowCount())
            return QStringLiteral("%1 items, %2 expected")
                .arg(model.rowCount())
                .arg(fresh.rowCount());
        for (int i = 0; i < fresh.rowCount(); ++i) {
            if (model.key(i) != fresh.key(i) || !(model.tableRow(i) == fresh.tableRow(i)) ||
                model.direction(i) != fresh.direction(i))
                return QStringLiteral("item %1 is %2, %3 expected")
                    .arg(i)
                    .arg(model.key(i), fresh.key(i));
            for (int column = 0; column < ConnectionListModel::ColumnCount; ++column) {
                if (model.index(i, column).data() != fresh.index(i, column).data())
                    return QStringLiteral("item %1 column %2 differs").arg(i).arg(column);
            }
        }
        return {};
    }

    // A socket of its own for `n`: an IPv4 or IPv6 connection, a cookie or none (the table of an
    // older kernel), which stays the same socket whatever its state becomes.
    static TcpRow socketRow(int n)
    {
        TcpRow row = n % 5 == 0
                         ? makeRow(TcpEstablished, "fd00::1", 139, "fd00::7", uint16_t(1024 + n))
                         : makeRow(TcpEstablished, "10.0.0.1", uint16_t(n % 3 ? 139 : 40000),
                                   "10.0.0.7", uint16_t(1024 + n));
        row.cookie = n % 7 == 0 ? 0 : uint64_t(1000 + n);
        row.inode = uint64_t(5000 + n);
        return row;
    }

private slots:
    // The list follows each read by inserts, removals, moves and changed cells, never a reset,
    // and ends as a list filled from nothing would be; an unchanged read signals nothing.
    void updatesFollowTheRead()
    {
        const StateNames names = InitStateNames();
        // Owners never looked up: a socket with a holder is "?", one without "–".
        const ProcessResolver owners(QStringLiteral("/nonexistent"));
        ConnectionListModel model(names, &owners);
        QTableView view;
        view.setModel(&model);
        view.show();
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        ModelSignals seen(&model);
        ShownRows shown(&model);
        int nextSocket = 0;
        std::vector<TcpRow> rows;
        rows.push_back(makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0));
        rows.push_back(makeRow(TcpListen, "0.0.0.0", 40000, "0.0.0.0", 0));
        for (; nextSocket < 200; ++nextSocket)
            rows.push_back(socketRow(nextSocket));
        bool showListening = false;
        const auto read = [&] {
            model.update(rows, connectionDirections(rows), showListening);
            const QString difference = differenceFromFresh(model, rows, showListening, owners);
            return difference.isEmpty() && !shown.current()
                       ? QStringLiteral("a view would show stale rows")
                       : difference;
        };
        QVERIFY2(read().isEmpty(), qPrintable(read()));
        QCOMPARE(seen.take(),
                 (QMap<QString, int>{{"rowsAboutToBeInserted", 1}, {"rowsInserted", 1}}));

        // Unchanged, and changed only in positions no column shows: nothing to tell.
        QVERIFY(read().isEmpty());
        QCOMPARE(seen.take(), (QMap<QString, int>{}));
        rows.insert(rows.begin(), makeRow(TcpListen, "0.0.0.0", 8080, "0.0.0.0", 0));
        QCOMPARE(model.key(0), QStringLiteral("x2"));
        QVERIFY(read().isEmpty());
        QCOMPARE(seen.take(), (QMap<QString, int>{}));
        QCOMPARE(model.key(0), QStringLiteral("x3"));

        // Three gone in one run and one alone: two removals; two new side by side: one insert.
        rows.erase(rows.begin() + 60, rows.begin() + 63);
        rows.erase(rows.begin() + 10);
        rows.insert(rows.begin() + 100, {socketRow(nextSocket), socketRow(nextSocket + 1)});
        nextSocket += 2;
        QVERIFY(read().isEmpty());
        QCOMPARE(seen.take(), (QMap<QString, int>{{"rowsAboutToBeInserted", 1},
                                                  {"rowsInserted", 1},
                                                  {"rowsAboutToBeRemoved", 2},
                                                  {"rowsRemoved", 2}}));

        // A state change tells its one cell.
        rows[50].state = TcpCloseWait;
        QVERIFY(read().isEmpty());
        const QList<QVariantList> changed = seen.take("dataChanged");
        QCOMPARE(changed.size(), 1);
        const QModelIndex cell = model.index(50 - 3, ConnectionListModel::State); // 3 listeners
        QCOMPARE(model.tableRow(cell.row()), rows[50]);
        QCOMPARE(changed.front().at(0).toModelIndex(), cell);
        QCOMPARE(changed.front().at(1).toModelIndex(), cell);
        seen.take();

        // One socket now stands elsewhere in the read: one move.
        std::rotate(rows.begin() + 20, rows.begin() + 21, rows.begin() + 150);
        QVERIFY(read().isEmpty());
        QCOMPARE(seen.take(), (QMap<QString, int>{{"rowsAboutToBeMoved", 1}, {"rowsMoved", 1}}));

        // Then random churn: runs gone and new, state, holder and direction changes, sockets
        // moved one by one or many at once, a socket read twice, the view switched.
        std::mt19937 random(17);
        const auto pick = [&](size_t size) {
            return size_t(std::uniform_int_distribution<size_t>(0, size - 1)(random));
        };
        for (int step = 0; step < 300; ++step) {
            const int kind = int(pick(9));
            if (kind == 0 && rows.size() > 10) {
                const size_t at = pick(rows.size() - 5);
                rows.erase(rows.begin() + qsizetype(at),
                           rows.begin() + qsizetype(at + pick(5) + 1));
            } else if (kind == 1) {
                for (size_t n = pick(4) + 1; n > 0; --n)
                    rows.insert(rows.begin() + qsizetype(pick(rows.size() + 1)),
                                socketRow(nextSocket++));
            } else if (kind == 2) {
                const uint32_t states[] = {TcpEstablished, TcpCloseWait, TcpTimeWait, TcpListen,
                                           TcpFinWait2};
                rows[pick(rows.size())].state = states[pick(5)];
                TcpRow& held = rows[pick(rows.size())];
                held.inode = held.inode == 0 ? 5000 : 0;
            } else if (kind == 3) {
                // An IPv6 listener on 139 comes or goes: the IPv6 connections to that port
                // turn incoming or outgoing.
                const TcpRow listener = makeRow(TcpListen, "::", 139, "::", 0);
                if (std::erase(rows, listener) == 0)
                    rows.insert(rows.begin() + qsizetype(pick(rows.size() + 1)), listener);
            } else if (kind == 4) {
                const size_t from = pick(rows.size());
                const TcpRow moved = rows[from];
                rows.erase(rows.begin() + qsizetype(from));
                rows.insert(rows.begin() + qsizetype(pick(rows.size() + 1)), moved);
            } else if (kind == 5) {
                std::shuffle(rows.begin(), rows.end(), random);
            } else if (kind == 6) {
                rows.insert(rows.begin() + qsizetype(pick(rows.size() + 1)),
                            rows[pick(rows.size())]);
            } else if (kind == 7) {
                showListening = !showListening;
            } else {
                QVERIFY(read().isEmpty());
                seen.take();
                QVERIFY(read().isEmpty());
                QCOMPARE(seen.take(), (QMap<QString, int>{}));
                continue;
            }
            const QString difference = read();
            QVERIFY2(
                difference.isEmpty(),
                qPrintable(QStringLiteral("step %1 (%2): %3").arg(step).arg(kind).arg(difference)));
            QVERIFY(!seen.take().contains(QStringLiteral("modelReset")));
        }
        rows.clear();
        QVERIFY(read().isEmpty());
        QCOMPARE(model.rowCount(), 0);
    }

    // The selected connection stays selected, and current, when rows above it leave and come;
    // a connection nobody chose is never selected in its place.
    void selectionStaysOnItsConnection()
    {
        Fixture f;
        f.main.show();
        f.table.rows = established(40);
        f.main.RefreshTable(false);
        QTableView* view = f.main.ListView1;
        view->selectRow(30);
        const TcpRow chosen = f.table.rows[30];
        f.table.rows.erase(f.table.rows.begin() + 2, f.table.rows.begin() + 5);
        f.table.rows.erase(f.table.rows.begin() + 20);
        f.table.rows.insert(f.table.rows.begin(), established(1, 9000).front());
        f.main.RefreshTable(false);
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.front().row(), 27);
        QCOMPARE(f.main.listModel()->tableRow(27), chosen);
        QCOMPARE(view->currentIndex().row(), 27);

        // The current item leaves: the view would select a neighbour, which nobody chose.
        view->selectionModel()->clearSelection();
        f.table.rows.erase(f.table.rows.begin() + 27);
        f.main.RefreshTable(false);
        QVERIFY(view->currentIndex().isValid());
        QVERIFY(!view->selectionModel()->hasSelection());
    }

    void viewsAndKeys_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("firstRow");
        // Rows: listen 139, established, listen 445, established.
        QTest::newRow("active-only view")
            << QStringLiteral("active") << QStringList{"x1", "x3"}
            << QStringList{"10.0.0.7", "1025", "139", "ESTABLISHED", "in"};
        QTest::newRow("caption differing in case")
            << QStringLiteral("All") << QStringList{"x1", "x3"}
            << QStringList{"10.0.0.7", "1025", "139", "ESTABLISHED", "in"};
        QTest::newRow("all-connections view")
            << QStringLiteral("all") << QStringList{"x0", "x1", "x2", "x3"}
            << QStringList{"n/a", "n/a", "139", "LISTENING", "n/a"};
    }
    void viewsAndKeys()
    {
        QFETCH(QString, caption);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, firstRow);
        Fixture f;
        f.table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0),
                        makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7", 1025),
                        makeRow(TcpListen, "0.0.0.0", 445, "0.0.0.0", 0),
                        makeRow(TcpTimeWait, "10.0.0.1", 445, "10.0.0.8", 2000)};
        f.main.button(4)->setText(caption);
        const quint64 checksBefore = f.main.checkCount();
        f.main.RefreshTable(true);
        QCOMPARE(f.keys(), keys);
        QCOMPARE(f.rowTexts(0), firstRow);
        // No socket of these rows has a process behind it.
        ConnectionListModel* list = f.main.listModel();
        QCOMPARE(list->headerData(ConnectionListModel::ProgramColumn, Qt::Horizontal,
                                  Qt::DisplayRole),
                 QVariant(QStringLiteral("Program")));
        QCOMPARE(list->text(0, ConnectionListModel::ProgramColumn), QStringLiteral("\u2013"));
        // Listed or not, every row goes through the check.
        QCOMPARE(f.main.checkCount() - checksBefore, 4u);
    }

    // IPv6 rows are listed with their addresses whole: the column widens to the widest one.
    void ipv6AddressesAreListedWhole()
    {
        Fixture f;
        f.main.show();
        const QString longest = QStringLiteral("fdff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
        f.table.rows = {makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7", 1025),
                        makeRow(TcpEstablished, "fd00::1", 139, qPrintable(longest), 1026),
                        makeRow(TcpListen, "::", 139, "::", 0)};
        f.main.button(4)->setText(QStringLiteral("all"));
        f.main.RefreshTable(true);
        // The IPv6-only listener on 139 takes the IPv6 connection, not the IPv4 one, whose fixed
        // local port and missing listener leave its direction unknown.
        QCOMPARE(f.rowTexts(0), (QStringList{"10.0.0.7", "1025", "139", "ESTABLISHED", "?"}));
        QCOMPARE(f.rowTexts(1), (QStringList{longest, "1026", "139", "ESTABLISHED", "in"}));
        QCOMPARE(f.rowTexts(2), (QStringList{"n/a", "n/a", "139", "LISTENING", "n/a"}));
        // Qt's own measure of the texts asks for no more than the column has.
        QTableView* view = f.main.ListView1;
        const int width = view->columnWidth(ConnectionListModel::RemoteIp);
        view->resizeColumnToContents(ConnectionListModel::RemoteIp);
        QVERIFY2(width >= view->columnWidth(ConnectionListModel::RemoteIp),
                 qPrintable(QStringLiteral("%1 < %2").arg(width).arg(
                     view->columnWidth(ConnectionListModel::RemoteIp))));
        // Auto-accept takes the unique-local address: no alert.
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
    }

    // The text of a row's remote address is inet_ntop's: for IPv6 rows with every pattern of
    // zero groups (which decides the "::" and the dotted forms) and group values of every digit
    // count, and for IPv4 rows with octets of every digit count.
    void remoteAddressTextIsInetNtops()
    {
        const uint16_t values[] = {0x1, 0x2a, 0xabc, 0xffff, 0x1000};
        TcpRow row = makeRow(TcpEstablished, "2001:db8:1::1", 139, "::", 1025);
        char expected[INET6_ADDRSTRLEN];
        for (int zeroGroups = 0; zeroGroups < 256; ++zeroGroups) {
            for (int pick = 0; pick < 5; ++pick) {
                for (int group = 0; group < 8; ++group) {
                    const uint16_t value =
                        zeroGroups & (1 << group) ? 0 : values[(pick + group) % 5];
                    row.remoteAddr6[2 * group] = uint8_t(value >> 8);
                    row.remoteAddr6[2 * group + 1] = uint8_t(value);
                }
                // Group 5 as ffff makes the IPv4-mapped form where the groups before are 0.
                if (pick == 4 && !(zeroGroups & (1 << 5)))
                    row.remoteAddr6[10] = row.remoteAddr6[11] = 0xff;
                QVERIFY(inet_ntop(AF_INET6, row.remoteAddr6.data(), expected, sizeof expected));
                QCOMPARE(RemoteIPText(row), QString::fromLatin1(expected));
                QCOMPARE(RemoteIPTextLength(row), qsizetype(std::strlen(expected)));
            }
        }
        for (const char* address : {"1.2.3.4", "10.0.99.100", "255.255.255.255", "0.0.0.0"}) {
            row = makeRow(TcpEstablished, "10.0.0.1", 139, address, 1025);
            QCOMPARE(RemoteIPText(row), QString::fromLatin1(address));
            QCOMPARE(RemoteIPTextLength(row), qsizetype(std::strlen(address)));
        }
    }

    void rebuildsOnlyOnChange()
    {
        Fixture f;
        f.table.rows = established(3);
        f.main.RefreshTable(true);
        const quint64 rebuilds = f.main.rebuildCount();
        const quint64 checks = f.main.checkCount();

        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds);
        QCOMPARE(f.main.checkCount(), checks);

        // Same number of rows, one connection replaced: rebuilt, and the new one checked.
        f.table.rows[1].remotePort = htons(4000);
        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 1);
        QCOMPARE(f.main.checkCount(), checks + 1);
        QCOMPARE(f.main.listModel()->text(1, ConnectionListModel::RemotePort), QStringLiteral("4000"));

        // A state change alone is a change of the list too; the check's verdict stands.
        f.table.rows[2].state = TcpCloseWait;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 2);
        QCOMPARE(f.main.checkCount(), checks + 1);

        // Forced: rebuilt and every row checked though nothing changed.
        f.main.RefreshTable(true);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 3);
        QCOMPARE(f.main.checkCount(), checks + 4);
    }

    void emptyAndFailedReads()
    {
        Fixture f;
        f.table.rows = established(2);
        f.main.RefreshTable(true);
        QCOMPARE(f.main.listModel()->rowCount(), 2);

        f.table.rows.clear();
        const quint64 checks = f.main.checkCount();
        f.main.RefreshTable(true);
        QCOMPARE(f.main.listModel()->rowCount(), 0);
        QCOMPARE(f.main.checkCount(), checks);

        // A failed read reads as an empty table; the next good read lists everything again.
        f.table.rows = established(2);
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 2);
        f.table.failReads = true;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 0);
        f.table.failReads = false;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 2);
    }

    void everyRowIsListed_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("101") << 101;
        QTest::newRow("102") << 102;
        QTest::newRow("5000") << 5000;
    }
    void everyRowIsListed()
    {
        QFETCH(int, count);
        Fixture f;
        f.table.rows = established(count, 1);
        const quint64 checks = f.main.checkCount();
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), count);
        QCOMPARE(f.main.checkCount() - checks, quint64(count));
        QCOMPARE(f.main.listModel()->key(count - 1), QStringLiteral("x%1").arg(count - 1));
        QCOMPARE(f.main.listModel()->text(count - 1, ConnectionListModel::RemotePort),
                 QString::number(count));
    }

    void refreshAskedDuringRefreshRunsAfterIt()
    {
        Fixture f;
        // A connection from a public address at the default level raises an alert, and a
        // handler of the alert lets pending events run (as a modal box would) in the middle of
        // the refresh.
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                        makeRow(TcpEstablished, "10.0.0.1", 80, "10.0.0.9", 3000)};
        connect(&f.main.firewall(), &Firewall::alertRaised, &f.main,
                [] { QCoreApplication::processEvents(); });
        std::vector<TcpRow> later = established(1, 5000);
        int listedDuringNested = -1;
        QTimer::singleShot(0, &f.main, [&] {
            f.table.rows = later;
            f.main.RefreshTable(true);
            listedDuringNested = f.main.listModel()->rowCount();
        });
        const quint64 rebuilds = f.main.rebuildCount();
        f.main.RefreshTable(true);
        QCOMPARE(listedDuringNested, 2); // the nested call did not rebuild inside the walk
        QCOMPARE(f.main.rebuildCount(), rebuilds + 2);
        QCOMPARE(f.main.listModel()->rowCount(), 1);
        QCOMPARE(f.main.listModel()->text(0, ConnectionListModel::RemotePort), QStringLiteral("5000"));
    }

    void startUp_data()
    {
        QTest::addColumn<bool>("withSplash");
        QTest::newRow("with splash") << true;
        QTest::newRow("without splash picture") << false;
    }
    void startUp()
    {
        QFETCH(bool, withSplash);
        ProgramFolder folder;
        if (!withSplash)
            QFile::remove(folder.file(QStringLiteral("gfx/splash.gif")));
        Registry hive(folder.file(QStringLiteral("registry.db")));
        FakeTcpTable table;
        table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0)};
        AppContext ctx{folder.path(), &hive, &table};
        frmSplash splash(ctx);
        splash.Load();
        frmMain* main = splash.main();
        QVERIFY(main);
        QVERIFY(main->isVisible());
        QVERIFY(!splash.isVisible());
        QVERIFY(!splash.tmrEnd->isActive());
        QCOMPARE(main->button(4)->text(), QStringLiteral("active"));
        QCOMPARE(main->button(4)->toolTip(), QStringLiteral("show all connections"));
        QVERIFY(main->button(4)->isChecked());
        QVERIFY(main->tmrRefresh->isActive());
        QCOMPARE(main->tmrRefresh->interval(), 250);
        // A forced refresh built the list, and the unforced one after it found nothing new.
        QCOMPARE(main->rebuildCount(), 1u);
        QCOMPARE(table.reads, 2);
        QCOMPARE(main->listModel()->rowCount(), 0); // the listener is not listed in this view
    }
};

QTEST_MAIN(ConnectionListTest)
#include "test_connectionlist.moc"
