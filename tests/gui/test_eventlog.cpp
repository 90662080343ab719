/*
 * Tests the connection log from its text format up to the options window that shows it. Records
 * are built with logStamp and logRecordLine, read back through LogParser or readLogFile, and kept
 * for display by LogModel. The window tests build a program folder, then a Firewall on its
 * context, then a frmOptions on that Firewall, and watch the problem signal of the log writer for
 * failures the user must hear of. Several tests change the file system itself (immutable files,
 * links, a full disk) and skip themselves where the machine or the user's rights do not allow
 * that.
 */
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/EventLog.h"
#include "core/Firewall.h"
#include "core/Options.h"
#include "core/platform/Registry.h"
#include "gui/LogModel.h"
#include "gui/MessageBox.h"
#include "gui/frmOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace varnhold;

// Lets QTest::addColumn and QFETCH carry the enum through a QVariant in the parse table.
Q_DECLARE_METATYPE(varnhold::LogReadEnd)

namespace {

using Row = QStringList; // the five fields of one row

// A program folder with its own hive, as the program runs with it.
struct Program {
    test::ProgramFolder folder;
    Registry hive{folder.file(QStringLiteral("registry.db"))};
    AppContext ctx{folder.path(), &hive, nullptr};

    QString logPath() const { return folder.file(QStringLiteral("QRXlog.log")); }
};

// Reads the model cell by cell through data() with the default display role, so the tests compare
// the texts a view would show.
QList<Row> modelRows(const LogModel& model)
{
    QList<Row> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        Row fields;
        for (int column = 0; column < LogModel::kColumns; ++column)
            fields << model.data(model.index(row, column)).toString();
        rows << fields;
    }
    return rows;
}

// A file that is missing or cannot be opened gives the same empty result as an empty file. A test
// that must tell these apart has to check for the file itself.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content. The QFile is flushed and closed when it goes out of scope, so the
// caller can hand the path to the program right after the call.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// What one parser run delivered: the complete records in order, and how the input ended. Both are
// compared, because a damaged tail still leaves the earlier rows valid.
struct Parsed {
    QList<Row> rows;
    LogReadEnd end = LogReadEnd::Complete;
};

// Feeds `bytes` to one parser in the pieces that `cuts` (ascending offsets) make.
Parsed parseInPieces(const QByteArray& bytes, const QList<int>& cuts)
{
    Parsed parsed;
    // The fields arrive as views, so each is turned into a QString of its own before the row is
    // kept.
    auto sink = [&parsed](const LogFields& fields) {
        Row row;
        for (std::string_view field : fields)
            row << QString::fromUtf8(field.data(), qsizetype(field.size()));
        parsed.rows << row;
    };
    LogParser parser;
    int from = 0;
    // Offsets must ascend and stay within the input, since the differences are cast to an unsigned
    // size. For 10 bytes and cuts {3, 7} the pieces are 0-2, 3-6 and 7-9; with no cuts the whole
    // input goes in as one piece. Equal neighbours, or a cut at 0 or at the end, feed an empty
    // piece.
    for (int cut : cuts) {
        parser.feed(std::string_view(bytes.constData() + from, std::size_t(cut - from)), sink);
        from = cut;
    }
    parser.feed(std::string_view(bytes.constData() + from, std::size_t(bytes.size() - from)), sink);
    // The end of the input is known only here, so finish also takes the sink: a last record
    // without a line end, such as "a,b,c,d,e", can still be delivered.
    parsed.end = parser.finish(sink);
    return parsed;
}

// Sets or clears the immutable attribute, which stops even root from writing to a file.
bool setImmutable(const QString& path, bool on)
{
    // Read-only access is enough for the two ioctl calls, and a file that is already immutable
    // could not be opened for writing when the attribute has to come off again.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The set call replaces the whole flag word, so the current flags are read first and one bit
    // is changed in them; otherwise the file's other attributes would be lost.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Holds the attribute for the length of a scope. Declare it after the Program whose file it locks:
// it is then destroyed first, and the folder can be removed with the file no longer immutable.
// `on` stays false if the attribute could not be set, and the destructor then leaves the file
// alone.
struct ImmutableFile {
    QString path;
    bool on = false;
    explicit ImmutableFile(const QString& p) : path(p), on(setImmutable(p, true)) {}
    ~ImmutableFile()
    {
        if (on)
            setImmutable(path, false);
    }
};

// The US form of a stamp, with hour, month and day of one or two digits, as in "3:04:05
// PM-12/13/2003". The gap before AM or PM has to be an ordinary space.
const QRegularExpression
    kUsStamp(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2} [AP]M-\\d{1,2}/\\d{1,2}/\\d{4}$"));

} // namespace

// Qt Test runs the private slots in the order they are declared. Where a slot has a partner ending
// in _data, that one fills a table first and the test then runs once for each row of it. A test
// works on its own objects and folders, so none depends on what an earlier one left.
class TestEventLog : public QObject {
    Q_OBJECT
private slots:
    void stamp_data();
    void stamp();
    void recordLine();
    void parse_data();
    void parse();
    void parseNeverReadsPastTheEnd();
    void modelKeepsRowsExactly();
    void entriesSurviveARestart();
    void noLogFileIsAnEmptyLog();
    void damagedLogKeepsTheRowsRead();
    void unwritableLogIsNotReportedAsWritten();
    void unreadableLogIsReported();
    void onlyTrustedLinksAreFollowed_data();
    void onlyTrustedLinksAreFollowed();
    void fullDiskLeavesNoHalfRecord();
    void modelHoldsTheNewestRows();
    void logIsSetAsideAtItsBound();
    void logThatCannotBeSetAsideGrowsAndSaysSo();
    void logSizeControlStoresTheBound();
};

// The expected text is the locale's time with seconds, a hyphen, then its date. The English rows
// cover the turns of the 12-hour clock: hour 0 reads 12 AM and hour 12 reads 12 PM.
void TestEventLog::stamp_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("expected");
    QTest::newRow("afternoon") << "en_US" << QDateTime(QDate(2003, 12, 13), QTime(15, 4, 5))
                               << "3:04:05 PM-12/13/2003";
    QTest::newRow("midnight") << "en_US" << QDateTime(QDate(2024, 1, 2), QTime(0, 0, 0))
                              << "12:00:00 AM-1/2/2024";
    QTest::newRow("noon") << "en_US" << QDateTime(QDate(2024, 7, 4), QTime(12, 0, 9))
                          << "12:00:09 PM-7/4/2024";
    QTest::newRow("last second of a century")
        << "en_US" << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)) << "11:59:59 PM-12/31/1999";
    QTest::newRow("year below 1000 keeps four digits")
        << "en_US" << QDateTime(QDate(999, 3, 1), QTime(9, 30, 0)) << "9:30:00 AM-3/1/0999";
    // With a conversion to local time this row would show another hour on a machine whose zone is
    // not UTC.
    QTest::newRow("UTC time is not converted")
        << "en_US" << QDateTime(QDate(2010, 5, 6), QTime(1, 2, 3), QTimeZone::utc())
        << "1:02:03 AM-5/6/2010";
    // German and British stamps use the 24-hour clock, so 15:04:05 keeps its hour and has no PM;
    // they differ from each other only in the date's separators.
    QTest::newRow("German") << "de_DE" << QDateTime(QDate(2003, 12, 13), QTime(15, 4, 5))
                            << "15:04:05-13.12.2003";
    QTest::newRow("British") << "en_GB" << QDateTime(QDate(2003, 12, 13), QTime(15, 4, 5))
                             << "15:04:05-13/12/2003";
}

// The locale is passed in, so the result does not hang on the language of the machine that runs
// the test.
void TestEventLog::stamp()
{
    QFETCH(QString, locale);
    QFETCH(QDateTime, when);
    QFETCH(QString, expected);
    QCOMPARE(logStamp(when, QLocale(locale)), expected);
}

// Pins the exact bytes of a record: five quoted fields, commas without spaces between them, and CR
// LF at the end. An empty field still gets its pair of quotes, which keeps the count at five.
void TestEventLog::recordLine()
{
    QCOMPARE(logRecordLine("3:04:05 PM-12/13/2003", "203.0.113.7", "1025", "139",
                           "disconnected blocked connection"),
             QByteArray("\"3:04:05 PM-12/13/2003\",\"203.0.113.7\",\"1025\",\"139\","
                        "\"disconnected blocked connection\"\r\n"));
    // Nothing is escaped; text goes out as UTF-8.
    QCOMPARE(logRecordLine("s", "a,b", "", "1", QString::fromUtf8("n\xC3\xA4he")),
             QByteArray("\"s\",\"a,b\",\"\",\"1\",\"n\xC3\xA4he\"\r\n"));
}

// A record is five fields, counted across separators and not by lines. Each row gives the raw
// bytes, the records expected from them, and whether the input ended cleanly, between fields
// (CutShort) or inside quotes (UnclosedQuote).
void TestEventLog::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<Row>>("rows");
    QTest::addColumn<LogReadEnd>("end");

    const Row r1{"1:00:00 PM-1/1/2003", "203.0.113.7", "1025", "139", "blocked ip"};
    const Row r2{"1:00:01 PM-1/1/2003", "198.51.100.2", "80", "40000", "allowed connection"};
    const QByteArray l1 = logRecordLine(r1[0], r1[1], r1[2], r1[3], r1[4]);
    const QByteArray l2 = logRecordLine(r2[0], r2[1], r2[2], r2[3], r2[4]);

    QTest::newRow("empty file") << QByteArray() << QList<Row>{} << LogReadEnd::Complete;
    QTest::newRow("two records") << l1 + l2 << QList<Row>{r1, r2} << LogReadEnd::Complete;
    // chopped(2) takes off just the CR LF, so the fifth field is closed and the record counts as
    // whole.
    QTest::newRow("no CR LF after the last record")
        << l1 + l2.chopped(2) << QList<Row>{r1, r2} << LogReadEnd::Complete;
    // The input stops after the closing quote of the address. Two of five fields are there, so the
    // record is dropped and the end is CutShort.
    QTest::newRow("last record cut off after a field")
        << l1 + l2.left(l2.indexOf(",\"80\"")) << QList<Row>{r1} << LogReadEnd::CutShort;
    QTest::newRow("last record cut off after a comma")
        << l1 + l2.left(l2.indexOf("\"80\"")) << QList<Row>{r1} << LogReadEnd::CutShort;
    // The second record ends in "198 with its quote still open, which is reported as UnclosedQuote
    // although fields are missing as well.
    QTest::newRow("last record cut off inside a field")
        << l1 + l2.left(l2.indexOf("198.51") + 3) << QList<Row>{r1} << LogReadEnd::UnclosedQuote;
    QTest::newRow("unclosed quote in the first field")
        << l1 + "\"1:00:02 PM" << QList<Row>{r1} << LogReadEnd::UnclosedQuote;
    // Inside an open quote the CR LF is text and not a line end, so the fifth field never finishes
    // and its record is not delivered, even though four fields before it were whole.
    QTest::newRow("unclosed quote in the last field")
        << l1 + "\"a\",\"b\",\"c\",\"d\",\"never closed\r\n"
        << QList<Row>{r1} << LogReadEnd::UnclosedQuote;
    QTest::newRow("trailing blank line") << l1 + "\r\n" << QList<Row>{r1} << LogReadEnd::Complete;
    QTest::newRow("blank lines between records")
        << "\r\n" + l1 + "\n\r\n" + l2 + "\r" << QList<Row>{r1, r2} << LogReadEnd::Complete;
    // A line end separates fields just as a comma does while a record is incomplete: two fields,
    // one, then two more make the five of the first record.
    QTest::newRow("fields split over lines")
        << QByteArray("\"s\",\"a\"\r\n\"1\"\r\n\"2\",\"x\"\r\n") + l1
        << QList<Row>{{"s", "a", "1", "2", "x"}, r1} << LogReadEnd::Complete;
    // Blanks around an unquoted field are cut away, while those within it stay, as in "some info".
    QTest::newRow("unquoted fields with spaces")
        << QByteArray("  1:00 PM-1/1/2003 , 10.0.0.1,80 ,  139,some info  \r\n")
        << QList<Row>{{"1:00 PM-1/1/2003", "10.0.0.1", "80", "139", "some info"}}
        << LogReadEnd::Complete;
    QTest::newRow("unquoted last field ends at the end of the file")
        << QByteArray("a,b,c,d,e  ") << QList<Row>{{"a", "b", "c", "d", "e"}}
        << LogReadEnd::Complete;
    // Four commas separate five fields, so a line of commas is a full record of empty texts. A
    // blank line, by contrast, adds no field at all.
    QTest::newRow("empty unquoted fields")
        << QByteArray(",,,,\r\n") << QList<Row>{{"", "", "", "", ""}} << LogReadEnd::Complete;
    // After a closing quote the rest is passed over up to the next separator. A doubled quote is
    // therefore no escape: "c""d" reads as c, and the text d is lost.
    QTest::newRow("text after a closing quote is skipped")
        << QByteArray("\"a\"xx,  \"b\" ,\"c\"\"d\",\"e\",\"f\"\r\n")
        << QList<Row>{{"a", "b", "c", "e", "f"}} << LogReadEnd::Complete;
    QTest::newRow("commas inside quotes")
        << QByteArray("\"s\",\"1,2\",\"3\",\"4\",\"x, y\"\r\n")
        << QList<Row>{{"s", "1,2", "3", "4", "x, y"}} << LogReadEnd::Complete;
    QTest::newRow("line end inside quotes")
        << QByteArray("\"a\r\nb\",\"c\",\"d\",\"e\",\"f\"\r\n")
        << QList<Row>{{"a\r\nb", "c", "d", "e", "f"}} << LogReadEnd::Complete;
    QTest::newRow("LF and CR line ends")
        << QByteArray("\"a\",\"b\",\"c\",\"d\",\"e\"\n\"f\",\"g\",\"h\",\"i\",\"j\"\r")
        << QList<Row>{{"a", "b", "c", "d", "e"}, {"f", "g", "h", "i", "j"}} << LogReadEnd::Complete;
    // A quote opens a quoted field only where the field starts; later in an unquoted field it is
    // an ordinary character.
    QTest::newRow("quote inside an unquoted field")
        << QByteArray("ab\"c,b,c,d,e\r\n") << QList<Row>{{"ab\"c", "b", "c", "d", "e"}}
        << LogReadEnd::Complete;
    // The sixth field f is not thrown away but becomes the first of the next record, which the
    // four fields of the second line then complete.
    QTest::newRow("six fields on a line run into the next record")
        << QByteArray("a,b,c,d,e,f\r\ng,h,i,j\r\n")
        << QList<Row>{{"a", "b", "c", "d", "e"}, {"f", "g", "h", "i", "j"}} << LogReadEnd::Complete;
    QTest::newRow("only a quote") << QByteArray("\"") << QList<Row>{} << LogReadEnd::UnclosedQuote;
}

// Runs the same bytes whole, in two pieces for every possible cut, and one byte at a time. A
// parser that lost its state between two calls of feed would differ in one of them.
void TestEventLog::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<Row>, rows);
    QFETCH(LogReadEnd, end);

    const Parsed whole = parseInPieces(bytes, {});
    QCOMPARE(whole.rows, rows);
    QCOMPARE(whole.end, end);
    // Pieces cut anywhere (between CR and LF, inside quotes) read the same.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        const Parsed split = parseInPieces(bytes, {cut});
        QVERIFY2(split.rows == rows && split.end == end, qPrintable(QString::number(cut)));
    }
    // Offsets 1 to size - 1 leave single bytes, the last of which goes in with the feed after the
    // loop.
    QList<int> everyByte;
    for (int i = 1; i < bytes.size(); ++i)
        everyByte << i;
    const Parsed bytewise = parseInPieces(bytes, everyByte);
    QCOMPARE(bytewise.rows, rows);
    QCOMPARE(bytewise.end, end);
}

void TestEventLog::parseNeverReadsPastTheEnd()
{
    // The input ends exactly at the end of an allocation, so reading past it would be caught by
    // the sanitizers, and must not hang on any prefix.
    const QByteArray full("\"a\",\"b\",\"c\",\"d\",\"e\"\r\n x , y ,\"z\"q,\"w\r\n");
    for (int length = 0; length <= full.size(); ++length) {
        auto exact = std::make_unique<char[]>(std::size_t(length));
        std::memcpy(exact.get(), full.constData(), std::size_t(length));
        qsizetype rows = 0;
        parseLogBytes(std::string_view(exact.get(), std::size_t(length)),
                      [&rows](const LogFields&) { ++rows; });
        QVERIFY(rows <= 1);
    }
}

// Checks that a bulk load reaches the view as one reset, that a single entry arrives as one
// inserted row, and that the texts come back unchanged from wherever they are stored.
void TestEventLog::modelKeepsRowsExactly()
{
    LogModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // Enough rows to fill several storage blocks, and one field larger than a block.
    LogRows rows;
    // 3 << 20 is 3145728 bytes, placed in row 20000 only; the rows checked on both sides of it
    // show that the large field does not shift its neighbours.
    const std::string big(3 << 20, 'x');
    std::vector<std::string> texts;
    // Lengths run from 0 to 299 and the letter changes with the row, so a text taken from a wrong
    // offset is noticed. Row 12345, for example, holds 45 times the letter v.
    for (int i = 0; i < 40000; ++i)
        texts.push_back(std::string(std::size_t(i % 300), char('a' + i % 26)));
    for (int i = 0; i < 40000; ++i) {
        // This string ends with the loop pass while the model is read much later, so the rows
        // cannot lean on its memory.
        const std::string number = std::to_string(i);
        rows.append(
            LogFields{number, texts[std::size_t(i)], i == 20000 ? big : "", "139", "\xC3\xA4"});
    }
    model.appendRows(std::move(rows));
    QCOMPARE(reset.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(model.rowCount(), 40000);
    for (int i : {0, 1, 12345, 19999, 20000, 20001, 39999}) {
        QCOMPARE(model.text(i, 0), QString::number(i));
        QCOMPARE(model.text(i, 1), QString::fromStdString(texts[std::size_t(i)]));
        QCOMPARE(model.text(i, 2).size(), i == 20000 ? qsizetype(big.size()) : 0);
        QCOMPARE(model.text(i, 3), QStringLiteral("139"));
        QCOMPARE(model.text(i, 4), QString::fromUtf8("\xC3\xA4"));
    }

    model.appendRow("s", "a", "1", "2", "last");
    QCOMPARE(inserted.count(), 1);
    // Argument 1 of rowsInserted is the first new row: the entry follows rows 0 to 39999.
    QCOMPARE(inserted.at(0).at(1).toInt(), 40000);
    QCOMPARE(model.text(40000, 4), QStringLiteral("last"));
    QCOMPARE(model.text(0, 0), QStringLiteral("0"));

    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Timestamp"));
    QCOMPARE(model.headerData(4, Qt::Horizontal).toString(), QStringLiteral("Info"));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
}

// Writes two entries, tears the window and its Firewall down, and reads the file with new ones on
// the same folder and hive, as a second start would.
void TestEventLog::entriesSurviveARestart()
{
    Program program;
    QList<Row> written;
    {
        Firewall optionsCore(program.ctx);
        frmOptions options(optionsCore);
        QCOMPARE(options.LoadLog(), 0);
        QVERIFY(options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip"));
        QVERIFY(options.AddLogEntry("10.0.0.1,2", "80", "4000", "note, with comma"));
        // The rows have to be copied out here, since the model goes away with the window at the
        // end of the block.
        written = modelRows(*options.logModel());
    }
    QCOMPARE(written.size(), 2);
    // The form of the stamp follows the system's locale, so it is checked against the US pattern
    // only where that locale is in force.
    if (QLocale::system().name() == QLatin1String("en_US")) {
        for (const Row& row : written)
            QVERIFY2(kUsStamp.match(row[0]).hasMatch(), qPrintable(row[0]));
    }

    const QByteArray bytes = readAll(program.logPath());
    const QList<QByteArray> lines = bytes.split('\n');
    // Two records that each end in CR LF, split at LF, give two lines that keep their CR and an
    // empty third part.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith("\",\"203.0.113.7\",\"1025\",\"139\",\"blocked ip\"\r"));
    QVERIFY(lines[1].endsWith("\",\"10.0.0.1,2\",\"80\",\"4000\",\"note, with comma\"\r"));
    QVERIFY(lines[2].isEmpty());

    Firewall restartedCore(program.ctx);

    frmOptions restarted(restartedCore);
    QSignalSpy problems(&restartedCore.log(), &EventLogWriter::problem);
    QCOMPARE(restarted.LoadLog(), 2);
    const QList<Row> read = modelRows(*restarted.logModel());
    // The view's stamp of an entry reads the clock a second time and may be a second later.
    for (int i = 0; i < 2; ++i) {
        // The stamp is left out of this comparison; the next line checks it against the file's own
        // bytes instead.
        QCOMPARE(read[i].mid(1), written[i].mid(1));
        QVERIFY(QByteArray(lines[i]).startsWith('"' + read[i][0].toUtf8() + "\","));
    }
    // Gives a problem that was queued for later delivery the chance to arrive before the count is
    // taken.
    QCoreApplication::processEvents();
    QCOMPARE(problems.count(), 0);
}

// A first start has no log: loading it gives no rows and no complaint, and must not create the
// file either.
void TestEventLog::noLogFileIsAnEmptyLog()
{
    Program program;
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QSignalSpy problems(&optionsCore.log(), &EventLogWriter::problem);
    QCOMPARE(options.LoadLog(), 0);
    QCOMPARE(options.lstLog->model()->rowCount(), 0);
    QVERIFY(!QFile::exists(program.logPath()));
    QCoreApplication::processEvents();
    QCOMPARE(problems.count(), 0);
}

void TestEventLog::damagedLogKeepsTheRowsRead()
{
    Program program;
    // The third record stops inside its third field, so two whole records stand before an open
    // quote.
    QVERIFY(writeAll(program.logPath(), logRecordLine("s1", "a", "1", "2", "first") +
                                            logRecordLine("s2", "b", "3", "4", "second") +
                                            "\"s3\",\"c\",\"5"));
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QSignalSpy problems(&optionsCore.log(), &EventLogWriter::problem);
    QCOMPARE(options.LoadLog(), 2);
    QCOMPARE(modelRows(*options.logModel()),
             (QList<Row>{{"s1", "a", "1", "2", "first"}, {"s2", "b", "3", "4", "second"}}));
    QCOMPARE(problems.count(), 1);
    // The notice has to name how many records could be read, so the user knows what the view still
    // shows.
    QVERIFY(problems.at(0).at(0).toString().contains(QStringLiteral("2 records")));

    // Later entries still go to the file, after the damaged tail.
    QVERIFY(options.AddLogEntry("203.0.113.7", "1025", "139", "blocked all"));
    QCOMPARE(options.logModel()->rowCount(), 3);
}

// An entry that did not reach the file must be refused by AddLogEntry, be absent from the view and
// be named in the notice, so that the view does not claim more than the file holds.
void TestEventLog::unwritableLogIsNotReportedAsWritten()
{
    Program program;
    const QByteArray before = logRecordLine("s1", "a", "1", "2", "first");
    QVERIFY(writeAll(program.logPath(), before));
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QCOMPARE(options.LoadLog(), 1);
    QSignalSpy problems(&optionsCore.log(), &EventLogWriter::problem);

    // Root ignores file modes; the immutable attribute stops root as well.
    ImmutableFile locked(program.logPath());
    if (!locked.on)
        QSKIP("the file system cannot make a file immutable");
    QVERIFY(!options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip"));
    QCOMPARE(options.logModel()->rowCount(), 1);
    QCOMPARE(problems.count(), 1);
    QVERIFY(problems.at(0).at(0).toString().contains(QStringLiteral("blocked ip")));
    QCOMPARE(readAll(program.logPath()), before);

    // Clearing fails as well: the view keeps its rows.
    const LogWriteResult cleared = clearLogFile(program.logPath());
    QVERIFY(!cleared.written());
    QCOMPARE(readAll(program.logPath()), before);
}

// Loading and adding fail separately here, and each raises its own problem: the count goes from 1
// to 2.
void TestEventLog::unreadableLogIsReported()
{
    // A directory in the log file's place can be opened but not read, even by root.
    Program program;
    QVERIFY(QDir().mkdir(program.logPath()));
    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QSignalSpy problems(&optionsCore.log(), &EventLogWriter::problem);
    QCOMPARE(options.LoadLog(), 0);
    QCOMPARE(problems.count(), 1);
    QVERIFY(!options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip"));
    QCOMPARE(options.logModel()->rowCount(), 0);
    QCOMPARE(problems.count(), 2);
}

void TestEventLog::onlyTrustedLinksAreFollowed_data()
{
    // What stands where the log was, in a program folder of which mode.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("followed");
    QTest::newRow("link of root's in a folder only root writes") << "link" << 0755 << true;
    QTest::newRow("link in a folder the group writes") << "link" << 03770 << false;
    QTest::newRow("link in a folder anyone writes") << "link" << 01777 << false;
    QTest::newRow("link made by another user") << "foreign link" << 0755 << false;
    QTest::newRow("link to a link") << "link to link" << 0755 << false;
    QTest::newRow("hard link") << "hard link" << 03770 << false;
    // Root's, 0660, of the folder's group: as the package makes the shared files, which another
    // name gives no one anything.
    QTest::newRow("hard link to a shared file") << "shared hard link" << 03770 << true;
    QTest::newRow("FIFO") << "fifo" << 03770 << false;
}

// Puts the named kind of link or pipe in the log's place, sets the folder's mode, then loads, adds
// and clears. The outcome is read from the other file's bytes, not only from the return values.
void TestEventLog::onlyTrustedLinksAreFollowed()
{
    QFETCH(QString, kind);
    QFETCH(int, folderMode);
    QFETCH(bool, followed);
    // Another member's private file, which the log must never reach.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("private"));
    const QByteArray secret = logRecordLine("s1", "a", "1", "2", "private");
    QVERIFY(writeAll(victim, secret));
    Program program;
    const QByteArray log = QFile::encodeName(program.logPath());
    const QByteArray target = QFile::encodeName(victim);
    if (kind == QLatin1String("link")) {
        QCOMPARE(::symlink(target.constData(), log.constData()), 0);
    } else if (kind == QLatin1String("foreign link")) {
        QCOMPARE(::symlink(target.constData(), log.constData()), 0);
        // Under user 65534 the link would belong to the running user after all, so that case is
        // skipped as well.
        if (::lchown(log.constData(), 65534, 65534) != 0 || ::getuid() == 65534)
            QSKIP("needs root, to give the link another owner");
    } else if (kind == QLatin1String("link to link")) {
        const QByteArray middle = QFile::encodeName(elsewhere.filePath(QStringLiteral("middle")));
        QCOMPARE(::symlink(target.constData(), middle.constData()), 0);
        QCOMPARE(::symlink(middle.constData(), log.constData()), 0);
    } else if (kind == QLatin1String("hard link")) {
        if (::link(target.constData(), log.constData()) != 0)
            QSKIP("no hard link across these folders");
    } else if (kind == QLatin1String("shared hard link")) {
        const gid_t group = 65534;
        // Both the file and the folder get the same group, since the row is about a file shared
        // with the folder's group.
        if (::getuid() != 0 || ::chown(target.constData(), 0, group) != 0 ||
            ::chown(QFile::encodeName(program.folder.path()).constData(), 0, group) != 0)
            QSKIP("needs root, to give the file and the folder a group");
        QCOMPARE(::chmod(target.constData(), 0660), 0);
        if (::link(target.constData(), log.constData()) != 0)
            QSKIP("no hard link across these folders");
    } else {
        QCOMPARE(::mkfifo(log.constData(), 0660), 0);
    }
    QVERIFY(QFile::setPermissions(program.folder.path(),
                                  QFileDevice::Permissions(QFileDevice::ReadOwner |
                                                           QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner)));
    // The setgid and sticky bits of modes such as 03770 cannot be expressed in Qt's permission
    // flags, so the exact mode is set with chmod. It is set after the link is made, as the last
    // change before the program looks at the folder.
    QCOMPARE(::chmod(QFile::encodeName(program.folder.path()).constData(), mode_t(folderMode)), 0);

    Firewall optionsCore(program.ctx);
    frmOptions options(optionsCore);
    QSignalSpy problems(&optionsCore.log(), &EventLogWriter::problem);
    options.LoadLog();
    const bool written = options.AddLogEntry("203.0.113.7", "1025", "139", "blocked ip");
    QCOMPARE(written, followed);
    if (followed) {
        // One row is the record that already stood in the other file, the second the entry just
        // added: reading and writing both went through the link.
        QCOMPARE(options.logModel()->rowCount(), 2);
        QVERIFY(readAll(victim).endsWith(",\"blocked ip\"\r\n"));
        QVERIFY(options.lblLogState->isHidden());
        return;
    }
    // Not a byte reaches the other file, by writing or by clearing; nothing hangs; the user is
    // told in a notice and in the log view.
    MessageBox::setNextAnswer(QMessageBox::Yes);
    options.Command1->click();
    QCOMPARE(readAll(victim), secret);
    QCOMPARE(options.logModel()->rowCount(), 0);
    // Loading and adding alone should give two problems; clearing may add more, hence a lower
    // bound.
    QVERIFY(problems.count() >= 2);
    QVERIFY(!options.lblLogState->isHidden());
    QVERIFY(!options.lblLogState->text().isEmpty());
    QVERIFY(!options.lblLogState->toolTip().isEmpty());
}

void TestEventLog::fullDiskLeavesNoHalfRecord()
{
    // A file system of one page, in a mount namespace of this thread's own.
    QString why;
    if (!test::SmallFileSystem::enterPrivateMounts(&why))
        QSKIP(qPrintable(why));
    test::SmallFileSystem disk;
    QVERIFY(disk.mount(4096));
    const QDir dir(disk.path());

    const QString path = dir.filePath(QStringLiteral("QRXlog.log"));
    const QByteArray line = logRecordLine("3:04:05 PM-12/13/2003", "203.0.113.7", "1025", "139",
                                          "disconnected blocked connection");
    // The record is 86 bytes long, so 47 of them take 4042 of the 4096 bytes. The 48th finds 54
    // bytes left and fits only in part.
    qsizetype size = 0;
    while (size + line.size() <= 4096) {
        QVERIFY(appendLogLine(path, line).written());
        size += line.size();
    }
    QVERIFY(size < 4096); // the next record fits only in part
    const LogWriteResult result = appendLogLine(path, line);
    QVERIFY(!result.written());
    QVERIFY2(result.error.contains(QStringLiteral("No space")), qPrintable(result.error));
    // The size is back at the last whole record: a part that did get written must not stay, or the
    // next entry would run on from it.
    QCOMPARE(QFileInfo(path).size(), size);

    qsizetype records = 0;
    const LogReadResult read = readLogFile(path, [&records](const LogFields&) { ++records; });
    QCOMPARE(read.end, LogReadEnd::Complete);
    // The count comes from the bytes written before the failure, 4042 / 86 = 47, and a clean end
    // shows that no fragment follows.
    QCOMPARE(records, size / line.size());
}

void TestEventLog::modelHoldsTheNewestRows()
{
    // A log of any length costs the view the newest rows alone.
    LogModel model(nullptr, 100);
    LogRows rows;
    for (int i = 0; i < 150; ++i) {
        const std::string number = std::to_string(i);
        rows.append(LogFields{number, "203.0.113.7", "1025", "139", "blocked ip"});
    }
    // Of rows 0 to 149 the first 50 are dropped while loading, so row 0 of the model is number 50.
    model.appendRows(std::move(rows));
    QCOMPARE(model.rowCount(), 100);
    QCOMPARE(model.text(0, 0), QStringLiteral("50"));
    QCOMPARE(model.text(99, 0), QStringLiteral("149"));
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Single entries may pass the limit of 100 by a quarter before old rows are removed, which
    // spares the view a removal for each new entry. These 25 bring the model to exactly 125 rows,
    // with nothing removed yet.
    for (int i = 150; i < 150 + 25; ++i)
        model.appendRow(QString::number(i), "a", "1", "2", "info");
    QCOMPARE(model.rowCount(), int(model.mostRows()));
    QCOMPARE(removed.count(), 0);
    // The 126th row sets off the removal: rows 0 to 25 go, 26 in all, which leaves 100. The first
    // one left is 50 + 26 = 76.
    model.appendRow("175", "a", "1", "2", "info");
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(1).toInt(), 0);
    QCOMPARE(removed.at(0).at(2).toInt(), 25);
    QCOMPARE(model.rowCount(), 100);
    QCOMPARE(model.text(0, 0), QStringLiteral("76"));
    QCOMPARE(model.text(99, 0), QStringLiteral("175"));
}

void TestEventLog::logIsSetAsideAtItsBound()
{
    Program program;
    const QString older = program.logPath() + QStringLiteral(".1");
    Firewall core(program.ctx);
    EventLogWriter& log = core.log();
    // The option's default: 10 MiB.
    QCOMPARE(log.sizeLimit(), qint64(10) << 20);
    const qint64 record = logRecordLine(logStamp(QDateTime::currentDateTime(), QLocale::system()),
                                        "203.0.113.7", "1025", "139", "blocked ip 00")
                              .size();
    // Nine records stay below this limit and ten exceed it by one byte. The infos are numbered
    // with two digits so that the records keep the same length.
    log.setSizeLimit(record * 10 - 1);
    // Ten records fill it: then they are the older part, and the log starts again.
    for (int i = 0; i < 25; ++i)
        QVERIFY(log.add("203.0.113.7", "1025", "139",
                        QStringLiteral("blocked ip %1").arg(i, 2, 10, QLatin1Char('0'))));
    const auto infos = [](const QByteArray& bytes) {
        QStringList found;
        // Split at the quotes, a record has its five fields at the odd positions 1, 3, 5, 7 and 9;
        // position 9 is the info.
        for (const QByteArray& line : bytes.split('\n'))
            if (!line.isEmpty())
                found << QString::fromUtf8(line.trimmed().split('"').value(9));
        return found;
    };
    QStringList second;
    QStringList last;
    for (int i = 10; i < 20; ++i)
        second << QStringLiteral("blocked ip %1").arg(i);
    for (int i = 20; i < 25; ++i)
        last << QStringLiteral("blocked ip %1").arg(i);
    // Records 0 to 9 were set aside first and then replaced by 10 to 19, so one older part is kept
    // and the oldest ten records are gone.
    QCOMPARE(infos(readAll(older)), second);
    QCOMPARE(infos(readAll(program.logPath())), last);

    // The Log page reads the older part first, then the log.
    frmOptions options(core);
    // The return value counts the records of the current log, 5, while the view holds 15 with the
    // older part before them.
    QCOMPARE(options.LoadLog(), 5);
    const QList<Row> rows = modelRows(*options.logModel());
    QCOMPARE(rows.size(), 15);
    QCOMPARE(rows.front()[4], second.front());
    QCOMPARE(rows.back()[4], last.back());
    // Clearing the log clears both.
    QVERIFY(log.clear());
    // readAll gives the same result for an emptied and for a removed file, so either way of
    // clearing passes.
    QCOMPARE(readAll(older), QByteArray());
    QCOMPARE(readAll(program.logPath()), QByteArray());
}

void TestEventLog::logThatCannotBeSetAsideGrowsAndSaysSo()
{
    // No file can be made for the older part (a folder has its name): nothing is lost, the log
    // grows on, and that is told once.
    Program program;
    QVERIFY(QDir(program.folder.path()).mkdir(QStringLiteral("QRXlog.log.1")));
    Firewall core(program.ctx);
    QSignalSpy problems(&core.log(), &EventLogWriter::problem);
    // With a limit of one byte the log is over its bound from the first entry on, so setting it
    // aside is due again and again, yet a single problem is expected.
    core.log().setSizeLimit(1);
    for (int i = 0; i < 3; ++i)
        QVERIFY(core.log().add("203.0.113.7", "1025", "139", "blocked ip"));
    QCOMPARE(readAll(program.logPath()).count('\n'), 3);
    QCOMPARE(problems.count(), 1);
    QVERIFY(problems.at(0).at(0).toString().contains(QStringLiteral("could not be set aside")));
}

// Follows the bound in both directions: from the spin box to the stored option and the running
// log, and from a changed option back to the spin box and the log.
void TestEventLog::logSizeControlStoresTheBound()
{
    Program program;
    Firewall core(program.ctx);
    frmOptions options(core);
    auto* size = options.findChild<QSpinBox*>(QStringLiteral("spnLogSize"));
    QVERIFY(size);
    QCOMPARE(size->value(), 10);
    QCOMPARE(size->minimum(), kMinLogMiB);
    QCOMPARE(size->maximum(), kMaxLogMiB);
    size->setValue(3);
    QCOMPARE(core.settings().value(Option::LogSize), QStringLiteral("3"));
    // The option is stored as text in MiB while the log counts bytes: 3 << 20 is 3145728.
    QCOMPARE(core.log().sizeLimit(), qint64(3) << 20);
    // Another process's bound is shown and put in force.
    QVERIFY(core.settings().save(Option::LogSize, QStringLiteral("7")));
    core.settings().reload();
    QCOMPARE(size->value(), 7);
    QCOMPARE(core.log().sizeLimit(), qint64(7) << 20);
}

QTEST_MAIN(TestEventLog)
#include "test_eventlog.moc"
