// The whole firewall on a file system that fills up, on files it may not write and on damaged
// files: it keeps enforcing the rules it has, writes nothing half, claims nothing it did not
// write, tells the user, and picks up again by itself once it can write.
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/EventLog.h"
#include "core/Firewall.h"
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/LogModel.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTreeView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using Row = QStringList; // the five fields of a log record

const QByteArray S("\x01", 1);

const TcpRow kAllowed = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025);

TcpRow blockedRow(uint16_t remotePort)
{
    return makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", remotePort);
}

// The firewall's main window on a program folder of the test's choosing, with a fake table.
struct TestFirewall {
    QString folder;
    Registry hive;
    FakeTcpTable table;
    AppContext ctx;
    frmMain main;

    explicit TestFirewall(const QString& f)
        : folder(f), hive(f + QStringLiteral("/registry.db")), ctx{f, &hive, &table}, main(ctx)
    {
        main.tmrRefresh->stop();
    }
    ~TestFirewall()
    {
        for (const auto& window : main.alertWindows())
            delete window.data();
    }

    QString logPath() const { return folder + QStringLiteral("/QRXlog.log"); }
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    LogModel& view() { return *main.options()->logModel(); }
    // The texts of the notices on screen.
    QStringList notices()
    {
        QCoreApplication::processEvents();
        QStringList texts;
        for (QMessageBox* box : main.findChildren<QMessageBox*>(QStringLiteral("notice")))
            if (box->isVisible())
                texts << box->text();
        return texts;
    }
    QStringList noticesAbout(const QString& words) { return notices().filter(words); }
    frmAlert* openAlert()
    {
        for (const auto& window : main.alertWindows())
            if (window && window->isVisible())
                return window.data();
        return nullptr;
    }
};

QList<Row> viewRows(const LogModel& model)
{
    QList<Row> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        Row fields;
        for (int column = 0; column < LogModel::kColumns; ++column)
            fields << model.text(row, column);
        rows << fields;
    }
    return rows;
}

struct FileRecords {
    QList<Row> rows;
    LogReadEnd end = LogReadEnd::Complete;
};

FileRecords fileRecords(const QString& path)
{
    FileRecords records;
    const LogReadResult result = readLogFile(path, [&records](const LogFields& fields) {
        Row row;
        for (std::string_view field : fields)
            row << QString::fromUtf8(field.data(), qsizetype(field.size()));
        records.rows << row;
    });
    records.end = result.end;
    return records;
}

// What the file holds and what the view shows are the same records (the view's stamp reads
// the clock a second time and may be a second later).
bool sameRecords(const QList<Row>& file, const QList<Row>& view)
{
    if (file.size() != view.size())
        return false;
    for (qsizetype i = 0; i < file.size(); ++i)
        if (file[i].mid(1) != view[i].mid(1))
            return false;
    return true;
}

QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// SQLite's own check of a database file: "ok" when it is sound.
QString integrityOf(const QString& path)
{
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                result += QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

// Fills the file system that holds `folder` to its last byte; the filler's path.
QString fillUp(const QString& folder)
{
    const QString path = folder + QStringLiteral("/filler");
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return QString();
    const QByteArray block(65536, 'f');
    for (qsizetype piece = block.size(); piece > 0; piece /= 2) {
        while (::write(fd, block.constData(), size_t(piece)) == ssize_t(piece)) {
        }
    }
    ::close(fd);
    return path;
}

// Sets the immutable attribute, which stops even root from changing a file or a folder;
// cleared again when it goes.
struct Immutable {
    QString path;
    bool on = false;

    explicit Immutable(const QString& p) : path(p) { on = set(true); }
    ~Immutable() { release(); }
    void release()
    {
        if (on)
            set(false);
        on = false;
    }
    bool set(bool value)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = value ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
};

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fullDiskKeepsEnforcingAndClaimsNothing();
    void startsOnAFullDisk();
    void readOnlyFilesKeepTheRulesInForce_data();
    void readOnlyFilesKeepTheRulesInForce();
    void damagedLogKeepsOldAndNewEntries_data();
    void damagedLogKeepsOldAndNewEntries();
    void recordEndingKeepsTheNextRecord();
    void damagedTrojanList_data();
    void damagedTrojanList();
    void damagedHiveIsNeverOverwritten();
    void programRunsOnDamagedFiles();

private:
    QString privateMountsMissing_;
};

void FaultsTest::initTestCase()
{
    if (!SmallFileSystem::enterPrivateMounts(&privateMountsMissing_))
        qInfo("full-disk tests will skip: %s", qPrintable(privateMountsMissing_));
    else
        privateMountsMissing_.clear();
}

void FaultsTest::fullDiskKeepsEnforcingAndClaimsNothing()
{
    if (!privateMountsMissing_.isEmpty())
        QSKIP(qPrintable(privateMountsMissing_));
    SmallFileSystem disk;
    QVERIFY(disk.mount(1 << 20));
    TestFirewall fw(disk.path());
    QCOMPARE(fw.hive.state(), Registry::State::Persistent);
    QVERIFY(SaveRegValue(fw.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
    QVERIFY(SaveRegValue(fw.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "0"));
    fw.main.LoadStartupLists();
    fw.table.rows = {kAllowed, blockedRow(40000)};
    fw.main.RefreshTable(false);
    QCOMPARE(fw.table.dropped.size(), size_t(1));
    QCOMPARE(fw.view().rowCount(), 1);

    const QString filler = fillUp(disk.path());
    QVERIFY(!filler.isEmpty());

    // Blocked connections keep coming while nothing more fits on the disk.
    constexpr int kWhileFull = 60;
    for (int i = 1; i <= kWhileFull; ++i) {
        fw.table.rows = {kAllowed, blockedRow(uint16_t(40000 + i))};
        fw.main.RefreshTable(false);
    }
    QCOMPARE(fw.table.dropped.size(), size_t(1 + kWhileFull));
    for (const TcpRow& row : fw.table.dropped)
        QVERIFY(row.remoteAddr != kAllowed.remoteAddr);
    // Lines fill the log's last page; the ones that did not fit are neither in the file nor in
    // the view, and no line is in the file half.
    FileRecords file = fileRecords(fw.logPath());
    QCOMPARE(file.end, LogReadEnd::Complete);
    QVERIFY(sameRecords(file.rows, viewRows(fw.view())));
    QVERIFY2(file.rows.size() < 1 + kWhileFull, "the disk never filled up");
    // One notice tells of the lines lost, not one window for every line.
    const QStringList logNotices = fw.noticesAbout(QStringLiteral("event log"));
    QCOMPARE(logNotices.size(), 1);
    QVERIFY2(logNotices.first().contains(QStringLiteral("disconnected blocked connection")),
             qPrintable(logNotices.first()));

    // An answer that cannot be stored is not taken: the alert stays, no line claims it.
    // On a port of its own: while its alert is open, connections sharing a field are held back.
    const TcpRow unsettled = makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.50", 5555);
    fw.table.rows = {kAllowed, unsettled};
    fw.main.RefreshTable(false);
    frmAlert* alert = fw.openAlert();
    QVERIFY(alert);
    alert->Command1->click();
    QCOMPARE(fw.openAlert(), alert);
    QCOMPARE(fw.noticesAbout(QStringLiteral("203.0.113.50")).size(), 1);
    {
        Registry other(fw.hive.path());
        QCOMPARE(other.value(kBlockIpKey, QStringLiteral("203.0.113.50")).data, std::nullopt);
    }
    QVERIFY(!fw.log().contains("blocked ip"));
    for (const Row& row : viewRows(fw.view()))
        QVERIFY(row.last() != QLatin1String("blocked ip"));

    // Space comes back: the next lines and rules are written, without a restart.
    QVERIFY(QFile::remove(filler));
    const qsizetype viewBefore = fw.view().rowCount();
    fw.table.rows = {kAllowed, blockedRow(41000)};
    fw.main.RefreshTable(false);
    QCOMPARE(fw.view().rowCount(), viewBefore + 1);
    QVERIFY(fw.log().endsWith("\",\"203.0.113.9\",\"41000\",\"139\","
                              "\"disconnected blocked connection\"\r\n"));
    // The user learns how many entries the log is missing.
    const QStringList again = fw.noticesAbout(QStringLiteral("is written again"));
    QCOMPARE(again.size(), 1);
    QVERIFY2(
        again.first().contains(QStringLiteral("; %1 entries").arg(kWhileFull + 1 - viewBefore)),
        qPrintable(again.first()));
    fw.table.rows = {kAllowed, unsettled};
    fw.main.RefreshTable(false);
    alert = fw.openAlert();
    QVERIFY(alert);
    alert->Command1->click();
    QVERIFY(!fw.openAlert());
    QVERIFY(fw.log().contains("\",\"203.0.113.50\",\"5555\",\"445\",\"blocked ip\"\r\n"));
    file = fileRecords(fw.logPath());
    QCOMPARE(file.end, LogReadEnd::Complete);
    QVERIFY(sameRecords(file.rows, viewRows(fw.view())));
    fw.main.RefreshTable(true);
    QCOMPARE(fw.table.dropped.back(), unsettled);

    Registry reopened(fw.hive.path());
    QCOMPARE(reopened.state(), Registry::State::Persistent);
    QCOMPARE(integrityOf(fw.hive.path()), QStringLiteral("ok"));
    QCOMPARE(reopened.value(kBlockIpKey, QStringLiteral("203.0.113.50")).data, QStringLiteral("1"));
    QCOMPARE(reopened.value(kBlockIpKey, QStringLiteral("203.0.113.9")).data, QStringLiteral("1"));
}

void FaultsTest::startsOnAFullDisk()
{
    if (!privateMountsMissing_.isEmpty())
        QSKIP(qPrintable(privateMountsMissing_));
    SmallFileSystem disk;
    QVERIFY(disk.mount(1 << 20));
    {
        Registry hive(disk.path() + QStringLiteral("/registry.db"));
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "0"));
    }
    const QString filler = fillUp(disk.path());
    QVERIFY(!filler.isEmpty());

    TestFirewall fw(disk.path());
    // SQLite cannot make the hive's WAL index on a full disk: the hive is read into memory, so
    // its rules stay in force.
    QCOMPARE(fw.hive.state(), Registry::State::Volatile);
    QVERIFY2(fw.hive.problem().kind == HiveProblem::Kind::InMemoryCopy,
             qPrintable(describeHiveProblem(fw.hive.problem())));
    fw.main.LoadStartupLists();
    fw.table.rows = {kAllowed, blockedRow(40000)};
    fw.main.RefreshTable(false);
    QCOMPARE(fw.table.dropped.size(), size_t(1));
    QCOMPARE(fw.view().rowCount(), 0);
    QCOMPARE(fw.log(), QByteArray());
    QCOMPARE(fw.noticesAbout(QStringLiteral("event log")).size(), 1);

    QVERIFY(QFile::remove(filler));
    fw.table.rows = {kAllowed, blockedRow(40001)};
    fw.main.RefreshTable(false);
    QCOMPARE(fw.view().rowCount(), 1);
    QCOMPARE(fileRecords(fw.logPath()).rows.size(), 1);
}

void FaultsTest::readOnlyFilesKeepTheRulesInForce_data()
{
    QTest::addColumn<bool>("lockFolder");
    // A read-only hive is used in place and takes no changes; in a folder that cannot be
    // written SQLite cannot use it in place, so it is read into memory and takes changes there.
    QTest::newRow("read-only log and hive") << false;
    QTest::newRow("read-only program folder") << true;
}

void FaultsTest::readOnlyFilesKeepTheRulesInForce()
{
    QFETCH(bool, lockFolder);
    ProgramFolder folder;
    const QString hivePath = folder.file(QStringLiteral("registry.db"));
    const QString logPath = folder.file(QStringLiteral("QRXlog.log"));
    {
        Registry hive(hivePath);
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "0"));
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kOptionsKey, "seclvl", "2"));
    }
    QVERIFY(!QFile::exists(hivePath + QStringLiteral("-wal")));
    const QByteArray oldLog =
        logRecordLine("s1", "203.0.113.9", "40000", "139", "disconnected blocked connection");
    QVERIFY(writeFile(logPath, oldLog));
    const QByteArray hiveBefore = digest(hivePath);

    Immutable logLock(logPath);
    Immutable hiveLock(lockFolder ? folder.path() : hivePath);
    if (!logLock.on || !hiveLock.on)
        QSKIP("the file system cannot make files immutable");

    auto fw = std::make_unique<TestFirewall>(folder.path());
    if (lockFolder) {
        QCOMPARE(fw->hive.state(), Registry::State::Volatile);
        QVERIFY2(fw->hive.problem().kind == HiveProblem::Kind::InMemoryCopy,
                 qPrintable(describeHiveProblem(fw->hive.problem())));
    } else {
        QCOMPARE(fw->hive.state(), Registry::State::Persistent);
        QVERIFY2(fw->hive.problem().kind == HiveProblem::Kind::ReadOnly,
                 qPrintable(describeHiveProblem(fw->hive.problem())));
    }
    fw->main.LoadStartupLists();
    QCOMPARE(fw->view().rowCount(), 1);
    // The block rule and the allow rule, both listed.
    fw->main.options()->showTab(0);
    QCOMPARE(fw->main.options()->lstIP->model()->rowCount(), 2);

    // The rules in the hive are enforced; the lines that cannot be written are not claimed.
    for (int i = 1; i <= 5; ++i) {
        fw->table.rows = {kAllowed, blockedRow(uint16_t(40000 + i))};
        fw->main.RefreshTable(false);
    }
    QCOMPARE(fw->table.dropped.size(), size_t(5));
    QCOMPARE(fw->log(), oldLog);
    QCOMPARE(fw->view().rowCount(), 1);
    QCOMPARE(fw->noticesAbout(QStringLiteral("event log")).size(), 1);

    // On a port of its own: while its alert is open, connections sharing a field are held back.
    const TcpRow unsettled = makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.50", 5555);
    fw->table.rows = {kAllowed, unsettled};
    fw->main.RefreshTable(false);
    frmAlert* alert = fw->openAlert();
    QVERIFY(alert);
    alert->Command1->click();
    if (lockFolder) {
        // Stored for this run: the alert closes and the rule is enforced.
        QVERIFY(!fw->openAlert());
        QCOMPARE(fw->hive.value(kBlockIpKey, QStringLiteral("203.0.113.50")).data,
                 QStringLiteral("1"));
        fw->main.RefreshTable(true);
        QCOMPARE(fw->table.dropped.back(), unsettled);
    } else {
        QCOMPARE(fw->openAlert(), alert);
        QCOMPARE(fw->noticesAbout(QStringLiteral("203.0.113.50")).size(), 1);
        QCOMPARE(fw->hive.value(kBlockIpKey, QStringLiteral("203.0.113.50")).data, std::nullopt);
    }
    QCOMPARE(fw->log(), oldLog);

    // The log becomes writable again: the next line goes in, without a restart.
    logLock.release();
    fw->table.rows = {kAllowed, blockedRow(41000)};
    fw->main.RefreshTable(false);
    QCOMPARE(fw->view().rowCount(), 2);
    const FileRecords file = fileRecords(logPath);
    QCOMPARE(file.end, LogReadEnd::Complete);
    QVERIFY(sameRecords(file.rows, viewRows(fw->view())));
    QCOMPARE(fw->noticesAbout(QStringLiteral("is written again")).size(), 1);
    fw.reset();
    hiveLock.release();
    QCOMPARE(digest(hivePath), hiveBefore);
}

void FaultsTest::damagedLogKeepsOldAndNewEntries_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<int>("rowsRead");       // -1: whatever the reader makes of it
    QTest::addColumn<bool>("told");

    const QByteArray two =
        logRecordLine("s1", "a", "1", "2", "first") + logRecordLine("s2", "b", "3", "4", "second");
    QTest::newRow("no file, a first start") << QByteArray() << 0 << false;
    QTest::newRow("empty file") << QByteArray("") << 0 << false;
    QTest::newRow("whole records") << two << 2 << false;
    QTest::newRow("last record without its line end") << two.chopped(2) << 2 << false;
    QTest::newRow("cut short after a field") << two + "\"s3\",\"c\"" << 2 << true;
    QTest::newRow("cut short after a comma") << two + "\"s3\",\"c\"," << 2 << true;
    QTest::newRow("cut short inside an unquoted field") << two + "s3, c" << 2 << true;
    QTest::newRow("cut short after a line end") << two + "\"s3\",\"c\"\r\n" << 2 << true;
    QTest::newRow("unclosed quote") << two + "\"s3\",\"c\",\"5" << 2 << true;
    QTest::newRow("trailing blank line") << two + "\r\n" << 2 << false;
    QTest::newRow("trailing spaces") << two + "  " << 2 << true;
    QTest::newRow("16 MiB in a quote never closed")
        << two + "\"s3\",\"" + QByteArray(16 << 20, 'x') << 2 << true;
    QByteArray noise(4096, '\0');
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QTest::newRow("random bytes after the records") << two + noise << -1 << true;
}

void FaultsTest::damagedLogKeepsOldAndNewEntries()
{
    QFETCH(QByteArray, content);
    QFETCH(int, rowsRead);
    QFETCH(bool, told);
    ProgramFolder folder;
    TestFirewall fw(folder.path());
    if (!content.isNull())
        QVERIFY(writeFile(fw.logPath(), content));
    QVERIFY(SaveRegValue(fw.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
    // The log is not set aside here, whatever its size: the damaged bytes stay where they are.
    QVERIFY(fw.main.firewall().settings().save(Option::LogSize, QString::number(kMaxLogMiB)));
    fw.main.firewall().settings().reload();

    QElapsedTimer clock;
    clock.start();
    fw.main.LoadStartupLists();
    qInfo("read in %lld ms", static_cast<long long>(clock.elapsed()));
    const QList<Row> before = viewRows(fw.view());
    if (rowsRead >= 0)
        QCOMPARE(before.size(), rowsRead);
    if (told)
        QCOMPARE(fw.noticesAbout(QStringLiteral("event log")).size(), 1);
    else
        QCOMPARE(fw.notices(), QStringList());

    // The old bytes stay; new entries go after them and read back as written after a restart.
    fw.table.rows = {blockedRow(40000)};
    fw.main.RefreshTable(false);
    fw.table.rows = {blockedRow(40001)};
    fw.main.RefreshTable(false);
    QCOMPARE(fw.view().rowCount(), before.size() + 2);
    QVERIFY(fw.log().startsWith(content));

    Firewall restartedCore(fw.ctx);

    frmOptions restarted(restartedCore);
    QSignalSpy problems(&restartedCore.log(), &EventLogWriter::problem);
    restarted.LoadLog();
    QCoreApplication::processEvents();
    QCOMPARE(problems.count(), 0);
    const QList<Row> after = viewRows(*restarted.logModel());
    QCOMPARE(after.mid(0, before.size()), before);
    QVERIFY2(after.size() <= before.size() + 3,
             "the damaged record came back as more than one row");
    const Row expected[] = {
        {"203.0.113.9", "40000", "139", "disconnected blocked connection"},
        {"203.0.113.9", "40001", "139", "disconnected blocked connection"},
    };
    QVERIFY(after.size() >= 2);
    QCOMPARE(after[after.size() - 2].mid(1), expected[0]);
    QCOMPARE(after.back().mid(1), expected[1]);
}

void FaultsTest::recordEndingKeepsTheNextRecord()
{
    // Whatever a log ends in, the records read before stay and a record written after its
    // ending reads back whole, as the last one.
    const QByteArray next = logRecordLine("stamp", "203.0.113.9", "40000", "139", "info");
    const QList<Row> nextRow{{"stamp", "203.0.113.9", "40000", "139", "info"}};
    auto rowsOf = [](const QByteArray& bytes, LogReadEnd* end, QByteArray* ending) {
        QList<Row> rows;
        auto sink = [&rows](const LogFields& fields) {
            Row row;
            for (std::string_view field : fields)
                row << QString::fromUtf8(field.data(), qsizetype(field.size()));
            rows << row;
        };
        LogParser parser;
        parser.feed(std::string_view(bytes.constData(), size_t(bytes.size())), sink);
        if (ending)
            *ending = parser.recordEnding();
        *end = parser.finish(sink);
        return rows;
    };
    QRandomGenerator random(3);
    const char alphabet[] = {'"', ',', '\r', '\n', ' ', 'a'};
    for (int i = 0; i < 20000; ++i) {
        QByteArray tail;
        for (int n = int(random.bounded(24)); n > 0; --n)
            tail += alphabet[random.bounded(int(sizeof alphabet))];
        LogReadEnd end;
        QByteArray ending;
        const QList<Row> before = rowsOf(tail, &end, &ending);
        const QList<Row> after = rowsOf(tail + ending + next, &end, nullptr);
        const QByteArray shown = tail.toPercentEncoding();
        QVERIFY2(end == LogReadEnd::Complete, shown.constData());
        QVERIFY2(after.size() == before.size() + 1 || after.size() == before.size() + 2,
                 shown.constData());
        QVERIFY2(after.mid(0, before.size()) == before, shown.constData());
        QVERIFY2(after.mid(after.size() - 1) == nextRow, shown.constData());
    }
}

void FaultsTest::damagedTrojanList_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<bool>("directory");     // a folder in the file's place
    QTest::addColumn<bool>("alerted");
    QTest::addColumn<QString>("names"); // empty: the alert says the list cannot be read

    const QByteArray hit = "31337" + S + "Back Orifice" + S + "\r\n";
    const QByteArray other = "80" + S + "Executor" + S + "\r\n";
    QTest::newRow("names the port") << other + hit << false << true << "Back Orifice";
    QTest::newRow("does not name the port") << other << false << false << "";
    QTest::newRow("empty") << QByteArray("") << false << false << "";
    QTest::newRow("missing") << QByteArray() << false << true << "";
    QTest::newRow("a folder in its place") << QByteArray() << true << true << "";
    QTest::newRow("blank line above the match") << other + "\r\n" + hit << false << true << "";
    QTest::newRow("blank line below the match") << hit + "\r\n" << false << true << "Back Orifice";
    QTest::newRow("one separator on the match") << other + "31337" + S + "Back Orifice\r\n"
                                                << false << true << "";
    QTest::newRow("plain text, no separators")
        << QByteArray("hello\r\nworld\r\n") << false << true << "";
    QTest::newRow("4 MiB line without separator")
        << QByteArray(4 << 20, 'x') << false << true << "";
    QTest::newRow("lone LF line ends join the lines")
        << "80" + S + "Executor" + S + "\n31337" + S + "Back Orifice" + S + "\n"
        << false << false << "";
    QTest::newRow("CR-only line ends")
        << "80" + S + "Executor" + S + "\r31337" + S + "Back Orifice" + S + "\r" << false << true
        << "Back Orifice";
}

void FaultsTest::damagedTrojanList()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, directory);
    QFETCH(bool, alerted);
    QFETCH(QString, names);
    ProgramFolder folder(false);
    const QString list = folder.file(QStringLiteral("trojan.dat"));
    if (directory)
        QVERIFY(QDir().mkdir(list));
    else if (!content.isNull())
        QVERIFY(writeFile(list, content));
    {
        Registry hive(folder.file(QStringLiteral("registry.db")));
        // Low security: only the trojan list decides; a rule on the address plays no part.
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kOptionsKey, "seclvl", "3"));
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "0"));
    }
    TestFirewall fw(folder.path());
    fw.main.LoadStartupLists();
    QCOMPARE(fw.main.options()->level(), SecurityLevel::Low);
    fw.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 31337, "203.0.113.9", 1025),
                     makeRow(TcpListen, "0.0.0.0", 31337, "0.0.0.0", 0)};
    fw.main.RefreshTable(false);
    QVERIFY(fw.table.dropped.empty());
    QCOMPARE(fw.main.alertQueue().AlertCount(), alerted ? 1 : 0);
    if (!alerted)
        return;
    frmAlert* alert = fw.openAlert();
    QVERIFY(alert);
    const QString shown =
        names.isEmpty() ? QStringLiteral("[the trojan list cannot be read]") : names;
    QVERIFY2(alert->Label1->text().contains(QStringLiteral("Suspected trojans on this port:\r\n") +
                                            shown + QStringLiteral("\r\n")),
             qPrintable(alert->Label1->text()));
}

void FaultsTest::damagedHiveIsNeverOverwritten()
{
    ProgramFolder folder;
    const QString hivePath = folder.file(QStringLiteral("registry.db"));
    QByteArray noise(32768, '\0');
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    noise.replace(0, 16, QByteArray("SQLite format 3\0", 16)); // looks like a database at first
    QVERIFY(writeFile(hivePath, noise));
    {
        TestFirewall fw(folder.path());
        QCOMPARE(fw.hive.state(), Registry::State::Volatile);
        QVERIFY2(fw.hive.problem().kind == HiveProblem::Kind::NotOurs,
                 qPrintable(describeHiveProblem(fw.hive.problem())));
        fw.main.LoadStartupLists();
        // Rules made in this run are enforced, in memory.
        const TcpRow unsettled = makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.50", 5555);
        fw.table.rows = {unsettled};
        fw.main.RefreshTable(false);
        frmAlert* alert = fw.openAlert();
        QVERIFY(alert);
        alert->Command1->click();
        QVERIFY(!fw.openAlert());
        QCOMPARE(fw.table.dropped.size(), size_t(1));
        QVERIFY(fw.log().contains("\"blocked ip\""));
    }
    QCOMPARE(digest(hivePath), QCryptographicHash::hash(noise, QCryptographicHash::Sha256));
    QVERIFY(!QFile::exists(hivePath + QStringLiteral("-wal")));
}

void FaultsTest::programRunsOnDamagedFiles()
{
    // The real program, started in its own empty network namespace on a folder whose hive,
    // log and trojan list are all damaged: it starts, runs and ends on SIGTERM as usual.
    if (::geteuid() != 0)
        QSKIP("a network namespace of its own needs root");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("the unshare program is missing");
    ProgramFolder folder;
    const QString program = folder.file(QStringLiteral("varnhold"));
    QVERIFY(QFile::copy(QStringLiteral(VARNHOLD_FOLDER) + QStringLiteral("/varnhold"), program));
    QByteArray hive(8192, '\0');
    QRandomGenerator(9).fillRange(reinterpret_cast<quint32*>(hive.data()), hive.size() / 4);
    const QByteArray log = logRecordLine("s1", "a", "1", "2", "first") + "\"s2\",\"b\",\"3";
    const QByteArray trojans = "\r\n31337" + S + "Back Orifice" + S + "\r\n";
    const QString hivePath = folder.file(QStringLiteral("registry.db"));
    QVERIFY(writeFile(hivePath, hive));
    QVERIFY(writeFile(folder.file(QStringLiteral("QRXlog.log")), log));
    QVERIFY(writeFile(folder.file(QStringLiteral("trojan.dat")), trojans));

    QProcess run;
    ProgramEnvironment environment;
    environment.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    run.setProcessEnvironment(environment.environment);
    run.start(unshare, {QStringLiteral("--net"), QStringLiteral("--"), program});
    QVERIFY(run.waitForStarted());
    QVERIFY2(!run.waitForFinished(2500), run.readAllStandardError().constData());
    run.terminate();
    QVERIFY(run.waitForFinished(10000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);

    QCOMPARE(digest(hivePath), QCryptographicHash::hash(hive, QCryptographicHash::Sha256));
    QCOMPARE(digest(folder.file(QStringLiteral("QRXlog.log"))),
             QCryptographicHash::hash(log, QCryptographicHash::Sha256));
    QCOMPARE(digest(folder.file(QStringLiteral("trojan.dat"))),
             QCryptographicHash::hash(trojans, QCryptographicHash::Sha256));
}

QTEST_MAIN(FaultsTest)
#include "test_faults.moc"
