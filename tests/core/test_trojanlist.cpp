/*
 * Checks IsTrojan and GetTrojan against small list files built byte by byte, then against the
 * trojan.dat in the built program folder. Each row of lookup_data gives the bytes of a list, a
 * port and both expected answers; lookup writes the bytes to a file in the shared temporary folder
 * and asks both functions. They are checked apart because they can differ on one file: a line with
 * a single separator leaves IsTrojan at Yes while GetTrojan gives nothing. The built list is first
 * checked for form by a small parser in the test, then looked up port by port.
 */
#include "core/TrojanList.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace varnhold;

class TestTrojanList : public QObject {
    Q_OBJECT

private slots:
    void lookup_data();
    void lookup();
    void missingFileFailsBoth();
    void shippedListParses();

private:
    QTemporaryDir dir_;
};

namespace {

// Joined with + instead of being written inside the texts, because a hex escape takes in every hex
// digit after it: "\x01Blade" would swallow the B.
const QByteArray S("\x01", 1);

// A list whose line ending (CR, possibly followed by LF) falls on byte `crAt`, then `tail`.
// The reader works in 64 KiB chunks, so 65535 puts the CR last in the first chunk.
QByteArray padToCr(qsizetype crAt, const QByteArray& lineEnd, const QByteArray& tail)
{
    // The head is 6 bytes long, so crAt must be at least 6; 65535 adds 65529 bytes of 'p'. The
    // filling stands behind the second separator, where it belongs neither to the port nor to the
    // names.
    QByteArray head = "1" + S + "pad" + S;
    head.append(QByteArray(crAt - head.size(), 'p'));
    return head + lineEnd + tail;
}

} // namespace

void TestTrojanList::lookup_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("port");
    QTest::addColumn<TrojanAnswer>("isTrojan");
    QTest::addColumn<bool>("getFails");
    QTest::addColumn<QString>("names");

    const QByteArray twoPorts = "21" + S + "Blade Runner, Doly" + S + "\r\n" //
                                + "80" + S + "Executor, RingZero" + S + "seen 2003" + S + "\r\n";
    QTest::newRow("names exact, rest dropped")
        << twoPorts << "80" << TrojanAnswer::Yes << false << "Executor, RingZero";
    QTest::newRow("first line") << twoPorts << "21" << TrojanAnswer::Yes << false
                                << "Blade Runner, Doly";
    // A port that is not listed is no failure: GetTrojan still returns a value, the empty string.
    QTest::newRow("no match") << twoPorts << "139" << TrojanAnswer::No << false << "";
    QTest::newRow("port listed twice: upper line")
        << "80" + S + "upper" + S + "\r\n80" + S + "lower" + S + "\r\n"
        << "80" << TrojanAnswer::Yes << false << "upper";
    // Ports are compared as text, so neither a leading zero nor a leading space matches "80".
    QTest::newRow("080 is not 80") << "080" + S + "x" + S + "\r\n 80" + S + "y" + S + "\r\n"
                                   << "80" << TrojanAnswer::No << false << "";
    QTest::newRow("names in UTF-8") << "6666" + S + "Tr\xc3\xb6jan" + S << "6666"
                                    << TrojanAnswer::Yes << false << QString::fromUtf8("Tröjan");

    // The bad line stands above a good match, yet GetTrojan fails while IsTrojan goes on to the
    // match.
    QTest::newRow("one separator before match")
        << "21" + S + "only one\r\n80" + S + "names" + S + "\r\n"
        << "80" << TrojanAnswer::Yes << true << "";
    QTest::newRow("one separator on match") << "80" + S + "names\r\n"
                                            << "80" << TrojanAnswer::Yes << true << "";
    QTest::newRow("one separator after match")
        << "80" + S + "names" + S + "\r\n21" + S + "only one\r\n"
        << "80" << TrojanAnswer::Yes << false << "names";

    // A blank line fails both functions once they reach it. Below the match it does no harm,
    // because the search has already ended; without a match the whole list is read, so even one at
    // the end counts.
    QTest::newRow("blank line above match")
        << "21" + S + "a" + S + "\r\n\r\n80" + S + "b" + S + "\r\n"
        << "80" << TrojanAnswer::Failed << true << "";
    QTest::newRow("blank line below match")
        << "80" + S + "b" + S + "\r\n\r\n21" + S + "a" + S + "\r\n"
        << "80" << TrojanAnswer::Yes << false << "b";
    QTest::newRow("no match, blank line at end") << "21" + S + "a" + S + "\r\n\r\n"
                                                 << "80" << TrojanAnswer::Failed << true << "";

    QTest::newRow("lone LF inside names") << "80" + S + "a\nb" + S + "\r\n"
                                          << "80" << TrojanAnswer::Yes << false << "a\nb";
    // Without a CR the text "\n80" is just one more field of the line for port 21, so 80 does not
    // begin a line.
    QTest::newRow("lone LF joins two lines") << "21" + S + "a" + S + "\n80" + S + "b" + S + "\r\n"
                                             << "80" << TrojanAnswer::No << false << "";
    // The CR takes one LF with it. The second LF becomes the first byte of the next line, whose
    // port is then "\n80".
    QTest::newRow("LF after CR LF starts the next line")
        << "21" + S + "a" + S + "\r\n\n80" + S + "b" + S + "\r\n"
        << "80" << TrojanAnswer::No << false << "";
    QTest::newRow("CR-only line ends") << "21" + S + "a" + S + "\r80" + S + "b" + S + "\r"
                                       << "80" << TrojanAnswer::Yes << false << "b";
    QTest::newRow("last line without line end")
        << "21" + S + "a" + S + "\r\n80" + S + "b" + S << "80" << TrojanAnswer::Yes << false << "b";
    QTest::newRow("empty file") << QByteArray() << "80" << TrojanAnswer::No << false << "";

    // The LF is the first byte of the second chunk and must still be joined to the CR before it,
    // or the next port would read "\n80".
    QTest::newRow("CR LF split across chunks")
        << padToCr(65535, "\r\n", "80" + S + "hit" + S + "\r\n") << "80" << TrojanAnswer::Yes
        << false << "hit";
    // The matching line starts at byte 65522, so the first chunk ends after "across the " and the
    // names must be put together from both chunks.
    QTest::newRow("matching line split across chunks")
        << padToCr(65520, "\r\n", "80" + S + "across the chunk end" + S + "\r\n") << "80"
        << TrojanAnswer::Yes << false << "across the chunk end";
    // The byte after the CR is another CR, not an LF, so it ends an empty line.
    QTest::newRow("CR alone at chunk end, blank line after")
        << padToCr(65535, "\r", "\r\n80" + S + "hit" + S + "\r\n") << "80" << TrojanAnswer::Failed
        << true << "";
}

void TestTrojanList::lookup()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, port);
    QFETCH(TrojanAnswer, isTrojan);
    QFETCH(bool, getFails);
    QFETCH(QString, names);

    QVERIFY(dir_.isValid());
    const QString path = dir_.filePath(QStringLiteral("trojan.dat"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    // Closing writes out what QFile still buffers, so the lookups see the whole content.
    file.close();

    QCOMPARE(IsTrojan(path, port), isTrojan);
    const std::optional<QString> got = GetTrojan(path, port);
    QCOMPARE(!got.has_value(), getFails);
    if (got)
        QCOMPARE(*got, names);
}

void TestTrojanList::missingFileFailsBoth()
{
    const QString path = dir_.filePath(QStringLiteral("absent.dat"));
    QCOMPARE(IsTrojan(path, QStringLiteral("80")), TrojanAnswer::Failed);
    QVERIFY(!GetTrojan(path, QStringLiteral("80")).has_value());
}

void TestTrojanList::shippedListParses()
{
    const QString path = QStringLiteral(VARNHOLD_FOLDER) + QStringLiteral("/trojan.dat");
    QFile file(path);
    if (!file.exists())
        QSKIP("the built program folder has no trojan.dat");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    file.close();
    QVERIFY(!content.isEmpty());

    // Well-formed: CR LF line ends, a plain decimal port, names, a second separator.
    const QRegularExpression portText(QStringLiteral("^[1-9][0-9]{0,4}$"));
    QList<QByteArray> lines;
    // A last line without CR LF runs to the end of the content. When the content does end with CR
    // LF, from equals its size and no empty line is added.
    for (qsizetype from = 0; from < content.size();) {
        qsizetype end = content.indexOf("\r\n", from);
        if (end < 0)
            end = content.size();
        lines.append(content.mid(from, end - from));
        from = end + 2;
    }
    QSet<QString> seen;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray& line = lines[n];
        const QByteArray where = "line " + QByteArray::number(n + 1);
        QVERIFY2(!line.contains('\r') && !line.contains('\n'), where.constData());
        const QList<QByteArray> fields = line.split('\x01');
        QVERIFY2(fields.size() >= 3, where.constData());
        const QString port = QString::fromUtf8(fields[0]);
        // The pattern lets five digits through up to 99999, so the range needs its own check.
        QVERIFY2(portText.match(port).hasMatch() && port.toInt() <= 65535, where.constData());
        QVERIFY2(!fields[1].trimmed().isEmpty(), where.constData());
        // The upper of two lines wins a lookup, so the names of a repeated port's lower line could
        // not be found below.
        QVERIFY2(!seen.contains(port), ("port listed twice at " + where).constData());
        seen.insert(port);
    }

    // Every listed port is found with its own names.
    for (const QByteArray& line : std::as_const(lines)) {
        const QList<QByteArray> fields = line.split('\x01');
        const QString port = QString::fromUtf8(fields[0]);
        QCOMPARE(IsTrojan(path, port), TrojanAnswer::Yes);
        QCOMPARE(GetTrojan(path, port), std::optional<QString>(QString::fromUtf8(fields[1])));
    }
    // The pattern above rules out a port "0", so this lookup has to read the list to its end; No
    // instead of Failed shows that no line stops it.
    QCOMPARE(IsTrojan(path, QStringLiteral("0")), TrojanAnswer::No);
}

QTEST_APPLESS_MAIN(TestTrojanList)
#include "test_trojanlist.moc"
