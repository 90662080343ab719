/*
 * Checks that the registry hive keeps keys and values correctly in a SQLite file, as seen through
 * its own cache, a second connection, another process and a reopened file. The tests share one
 * temporary folder, which is emptied before each test function and data row, so each starts
 * without a hive. Many tests write in an inner block, let the connection close, and then open the
 * path again to read what really reached the file. Tests on files the hive must not change compare
 * digests taken before and after. The tests that need other file rights make their own folders,
 * drop capabilities, or fork a child that becomes another user.
 */
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include "TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace varnhold;

namespace {

// One change for storeBehaviour to apply in order. A Delete step ignores data, so its rows leave
// that field null.
struct Step {
    enum Kind { Save, Delete } kind;
    QString key;
    QString name;
    QString data;
};
using Steps = QList<Step>;

// (key, name, expected GetRegValue text)
using Lookups = QList<std::array<QString, 3>>;

// An unreadable file gives an empty digest, and two empty digests compare equal. A caller that
// might meet this should check the first digest for emptiness, as foreignFileLeftAlone does.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A member's part of hiveInAFolderMembersCannotAddTo, in a child that has become `uid` in `gid`
// alone: 0 when all went well, else the number of the step that failed.
int memberSteps(const QString& path, uid_t uid, gid_t gid)
{
    // The user id goes last: once the process has given up root it may no longer change its
    // groups, so setgroups and setgid would fail after setuid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        return 1;
    const QByteArray probe =
        QFile::encodeName(QFileInfo(path).absolutePath() + QStringLiteral("/probe"));
    // Proves that the folder really refuses new names before the hive is tried. Only EACCES
    // passes; success or another error, such as a leftover probe file with EEXIST, ends in step 2.
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EACCES)
        return 2;
    {
        // The block closes this connection, so the check after it reads the new rule through a
        // fresh one.
        Registry hive(path);
        if (hive.state() != Registry::State::Persistent)
            return 3;
        // This is the rule root stored last, just before the fork, so finding it shows that the
        // member reads what root's process left behind.
        if (hive.value(kBlockIpKey, QStringLiteral("203.0.113.10")).data != QStringLiteral("1"))
            return 4;
        if (!hive.setValue(kBlockIpKey, QStringLiteral("203.0.113.11"), QStringLiteral("1")))
            return 5;
    }
    Registry again(path);
    if (again.state() != Registry::State::Persistent ||
        again.value(kBlockIpKey, QStringLiteral("203.0.113.11")).data != QStringLiteral("1"))
        return 6;
    return 0;
}

// The exit code stays -1 unless the tool ended normally, so a crash can't pass for a success in a
// comparison with 0.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the tool has ended, for at most 30 seconds, so its writes are done by the time the
// caller looks at the hive again.
ToolRun runTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(VARNHOLD_FOLDER) + QStringLiteral("/varnhold-reg"), arguments);
    tool.waitForFinished(30000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), tool.readAllStandardError()};
}

// Makes a SQLite file the way another program would, through SQLite itself.
void makeDatabase(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    // A failed QCOMPARE here returns from this helper alone. The calling test is marked as failed
    // but runs on.
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Root may write any file: for the duration, this thread gives up the capabilities that
// override file permissions, so a read-only file really is read-only to it.
class WithoutFileOverride {
public:
    WithoutFileOverride()
    {
        // If the current sets can't be read, nothing is changed: active_ stays false and the
        // destructor has nothing to restore.
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so they sit in the first of the two words that
        // version 3 uses. With CAP_DAC_OVERRIDE as 1 and CAP_DAC_READ_SEARCH as 2, the mask clears
        // binary 110. Only the effective set shrinks; the permitted set keeps both, which is what
        // lets the destructor raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    // Puts the saved sets back on the thread that runs it, so the object must be destroyed on the
    // thread that made it. As a local variable it also restores them when a failed check returns
    // early.
    ~WithoutFileOverride()
    {
        if (active_)
            syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

private:
    // A pid of 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

} // namespace

// QTest columns and QFETCH carry values as QVariant, which needs these types declared. The macro
// has to stand at global scope, so it can't move into the unnamed namespace above.
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(Lookups)

class TestRegistry : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so it outlasts single tests. Whatever a test leaves here
    // is removed by init, not by the folder's destructor.
    QTemporaryDir dir_;
    QString hivePath() const { return dir_.filePath(QStringLiteral("registry.db")); }

private slots:
    // QTest calls this before every test function and every data row, so rows can't see each
    // other's hive.
    void init()
    {
        QVERIFY(dir_.isValid());
        // Takes every file, not just the hive: a leftover -wal, -shm or -journal beside a new
        // registry.db would be taken by SQLite as belonging to it.
        for (const QString& file : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden)) {
            // readOnlyFileRefusesWrites leaves its hive without write permission; this undoes that
            // before the file goes.
            QFile::setPermissions(dir_.filePath(file), QFile::ReadOwner | QFile::WriteOwner);
            QFile::remove(dir_.filePath(file));
        }
    }

    // Each row gives the steps to run, the lookups to repeat afterwards, the names listed under
    // listKey with data 1, and the complete set of keys the hive must then hold.
    void storeBehaviour_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Lookups>("lookups");
        QTest::addColumn<QString>("listKey");
        QTest::addColumn<QStringList>("listed"); // LoadRegList(listKey, "1")
        QTest::addColumn<QStringList>("keys");

        const QString ip = kBlockIpKey;
        // What one write or delete under kBlockIpKey must leave: that key and its four parents,
        // nothing else.
        const QStringList programKeys = {QStringLiteral("SOFTWARE"),
                                         QStringLiteral("SOFTWARE\\Tannerhill"), kProgramKey,
                                         kProgramKey + QStringLiteral("\\block"), ip};

        QTest::newRow("lookup in a missing key creates nothing")
            << Steps{} << Lookups{{ip, QStringLiteral("203.0.113.7"), QString()}} << ip
            << QStringList{} << QStringList{};
        QTest::newRow("a write creates the key and its parents")
            << Steps{{Step::Save, ip, QStringLiteral("203.0.113.7"), QStringLiteral("1")}}
            << Lookups{{ip, QStringLiteral("203.0.113.7"), QStringLiteral("1")}} << ip
            << QStringList{QStringLiteral("203.0.113.7")} << programKeys;
        // The lookup expects an empty string both for a value that is missing and for one stored
        // empty, so the key list is what tells this row from the first one.
        QTest::newRow("a delete in a missing key creates it empty")
            << Steps{{Step::Delete, ip, QStringLiteral("203.0.113.7"), {}}}
            << Lookups{{ip, QStringLiteral("203.0.113.7"), QString()}} << ip << QStringList{}
            << programKeys;
        // Deleting a name that was never there must also report success, because storeBehaviour
        // verifies the result of every step.
        QTest::newRow("a delete removes only its value")
            << Steps{{Step::Save, ip, QStringLiteral("a"), QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("b"), QStringLiteral("1")},
                     {Step::Delete, ip, QStringLiteral("a"), {}},
                     {Step::Delete, ip, QStringLiteral("never there"), {}}}
            << Lookups{{ip, QStringLiteral("a"), QString()}, {ip, QStringLiteral("b"), "1"}} << ip
            << QStringList{QStringLiteral("b")} << programKeys;
        QTest::newRow("letter case of names counts")
            << Steps{{Step::Save, kOptionsKey, QStringLiteral("Seclvl"), QStringLiteral("3")}}
            << Lookups{{kOptionsKey, QStringLiteral("seclvl"), QString()},
                       {kOptionsKey, QStringLiteral("Seclvl"), QStringLiteral("3")}}
            << kOptionsKey << QStringList{}
            << QStringList{QStringLiteral("SOFTWARE"), QStringLiteral("SOFTWARE\\Tannerhill"),
                           kProgramKey, kOptionsKey};
        // The empty name is stored and listed like any other, so LoadRegList may return an empty
        // string as an entry.
        QTest::newRow("the empty name is the default value")
            << Steps{{Step::Save, ip, QString(), QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("x"), QStringLiteral("1")}}
            << Lookups{{ip, QString(), QStringLiteral("1")}} << ip
            << QStringList{QString(), QStringLiteral("x")} << programKeys;
        // Data is compared as text and not as a number: 01 and a 1 with a trailing space would
        // both count if it were parsed.
        QTest::newRow("only data exactly 1 is listed")
            << Steps{{Step::Save, ip, QStringLiteral("block"), QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("allow"), QStringLiteral("0")},
                     {Step::Save, ip, QStringLiteral("zero one"), QStringLiteral("01")},
                     {Step::Save, ip, QStringLiteral("one space"), QStringLiteral("1 ")},
                     {Step::Save, ip, QStringLiteral("empty"), QString()}}
            << Lookups{{ip, QStringLiteral("one space"), QStringLiteral("1 ")},
                       {ip, QStringLiteral("empty"), QString()}}
            << ip << QStringList{QStringLiteral("block")} << programKeys;
        QTest::newRow("a later write replaces the data")
            << Steps{{Step::Save, ip, QStringLiteral("x"), QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("x"), QStringLiteral("0")}}
            << Lookups{{ip, QStringLiteral("x"), QStringLiteral("0")}} << ip << QStringList{}
            << programKeys;

        // Names sort around the long ones both ways, so "later" holds in any order.
        const QString longName = QString(300, QLatin1Char('n'));
        // The value named m carries this data instead of 1, so it must be found by lookup yet be
        // missing from the list.
        const QString longData = QString(1000, QLatin1Char('d'));
        QTest::newRow("long names and data hide no other value")
            << Steps{{Step::Save, ip, QStringLiteral("a"), QStringLiteral("1")},
                     {Step::Save, ip, longName, QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("m"), longData},
                     {Step::Save, ip, QStringLiteral("z"), QStringLiteral("1")},
                     {Step::Save, ip, QStringLiteral("~"), QStringLiteral("1")}}
            << Lookups{{ip, longName, QStringLiteral("1")},
                       {ip, QStringLiteral("m"), longData},
                       {ip, QStringLiteral("z"), QStringLiteral("1")},
                       {ip, QStringLiteral("~"), QStringLiteral("1")}}
            << ip
            << QStringList{QStringLiteral("a"), longName, QStringLiteral("z"), QStringLiteral("~")}
            << programKeys;

        // QStringLiteral takes its length from the literal, so the NUL is a real character in the
        // middle. If a name were cut there it would become a, and the lookup of a in this row
        // would find data instead of nothing. The backslash is plain text in a name; only in a key
        // path does it separate levels.
        const QString odd = QStringLiteral("a\0b\tc\nd\\e\r\x7f\u00e9\u4e2d\U0001F600 ");
        const QString oddKey = QStringLiteral("K\u00e9y\\with\ttab\\and\nnewline");
        // Starts with two U+FEFF characters, since a text conversion that takes a leading one for
        // a byte order mark would drop it and change both name and data.
        const QString marks = QStringLiteral("\ufeff\ufeffmarks");
        QTest::newRow("any character round-trips, NUL included")
            << Steps{{Step::Save, oddKey, odd, odd + odd}, {Step::Save, oddKey, marks, marks}}
            << Lookups{{oddKey, odd, odd + odd},
                       {oddKey, marks, marks},
                       {oddKey, QStringLiteral("a"), QString()}}
            << oddKey << QStringList{}
            << QStringList{QStringLiteral("K\u00e9y"), QStringLiteral("K\u00e9y\\with\ttab"),
                           oddKey};
    }

    // Runs the row's steps on one connection, then applies the same check twice: to that
    // connection, whose cache has followed the steps, and to a second one that has only the file
    // to go by.
    void storeBehaviour()
    {
        QFETCH(Steps, steps);
        QFETCH(Lookups, lookups);
        QFETCH(QString, listKey);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, keys);

        // Names and keys are sorted on both sides, so the rows don't depend on the order in which
        // the hive returns them. A failed comparison leaves only this lambda, but the test still
        // counts as failed.
        auto check = [&](Registry& hive) {
            for (const auto& [key, name, expected] : lookups)
                QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, key, name), expected);
            QStringList names = LoadRegList(hive, HKEY_LOCAL_MACHINE, listKey, QStringLiteral("1"));
            names.sort();
            QStringList expectedNames = listed;
            expectedNames.sort();
            QCOMPARE(names, expectedNames);
            QStringList hiveKeys;
            for (const QString& key : hive.keys().data)
                hiveKeys << key;
            hiveKeys.sort();
            QStringList expectedKeys = keys;
            expectedKeys.sort();
            QCOMPARE(hiveKeys, expectedKeys);
        };

        {
            Registry hive(hivePath());
            QCOMPARE(hive.state(), Registry::State::Persistent);
            QVERIFY2(!hive.problem(), qPrintable(describeHiveProblem(hive.problem())));
            // Warm the cache first, so the steps must keep it right as they go.
            for (const auto& lookup : lookups)
                GetRegValue(hive, HKEY_LOCAL_MACHINE, lookup[0], lookup[1]);
            for (const Step& step : steps) {
                const bool stored =
                    step.kind == Step::Save
                        ? SaveRegValue(hive, HKEY_LOCAL_MACHINE, step.key, step.name, step.data)
                        : DeleteRegValue(hive, HKEY_LOCAL_MACHINE, step.key, step.name);
                QVERIFY2(stored, qPrintable(describeHiveProblem(hive.problem())));
            }
            check(hive);
        }
        // And the same from the file, by a fresh connection.
        Registry reopened(hivePath());
        check(reopened);
    }

    // In the first four rows the key is empty or has an empty part between, before or after
    // backslashes. The last has a lone high surrogate as name, which has no valid UTF-8 form.
    void refusesWhatItCannotStore_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("empty key") << QString() << QStringLiteral("n");
        QTest::newRow("leading backslash") << QStringLiteral("\\A") << QStringLiteral("n");
        QTest::newRow("trailing backslash") << QStringLiteral("A\\") << QStringLiteral("n");
        QTest::newRow("empty key name") << QStringLiteral("A\\\\B") << QStringLiteral("n");
        QTest::newRow("broken UTF-16 name") << QStringLiteral("A") << QString(QChar(0xD800));
    }

    void refusesWhatItCannotStore()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        Registry hive(hivePath());
        QVERIFY(!hive.setValue(key, name, QStringLiteral("1")));
        QVERIFY(bool(hive.problem()));
        // A refused write must not leave half of its path behind, for example a key A from the row
        // with two backslashes between A and B.
        QVERIFY(hive.keys().data.empty());
        // The same connection must stay usable: a valid write succeeds and clears the problem that
        // the refused one had set.
        QVERIFY(hive.setValue(QStringLiteral("A"), QStringLiteral("n"), QStringLiteral("1")));
        QVERIFY2(!hive.problem(), qPrintable(describeHiveProblem(hive.problem())));
    }

    // The check warms its map; writes by another process must count from the next lookup.
    void otherProcessWritesCountAtOnce()
    {
        const QString name = QStringLiteral("203.0.113.7");
        Registry hive(hivePath());
        // Makes the key exist, so the next lookup misses a name in a known key, while the one
        // after it misses a whole key. The tool's writes then have to overturn both kinds of
        // remembered miss.
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("other"),
                             QStringLiteral("1")));
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), QString());
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, QStringLiteral("1025")),
                 QString());

        const QStringList onHive = {QStringLiteral("--hive"), hivePath()};
        QCOMPARE(runTool(onHive + QStringList{"set", kBlockIpKey, name, "1"}).exitCode, 0);
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), QStringLiteral("1"));
        // A key that was missing when looked up before.
        QCOMPARE(runTool(onHive + QStringList{"set", kBlockRpKey, "1025", "0"}).exitCode, 0);
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, QStringLiteral("1025")),
                 QStringLiteral("0"));

        // Our own write right after theirs must not hide theirs.
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), QStringLiteral("1"));
        // No lookup may come between this write and our own below. If the hive took its own write
        // as the only change since its last look, it would go on answering 1 here.
        QCOMPARE(runTool(onHive + QStringList{"set", kBlockIpKey, name, "0"}).exitCode, 0);
        QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("mine"),
                             QStringLiteral("1")));
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), QStringLiteral("0"));

        QCOMPARE(runTool(onHive + QStringList{"delete", kBlockIpKey, name}).exitCode, 0);
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), QString());
        // Compared without sorting, so this also expects the names in order, with the deleted one
        // gone.
        QCOMPARE(LoadRegList(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("1")),
                 (QStringList{QStringLiteral("mine"), QStringLiteral("other")}));

        // And the other way round.
        const ToolRun got = runTool(onHive + QStringList{"get", kBlockIpKey, "mine"});
        // The tool reads while this process still has the hive open, so our write must already be
        // visible to others and not wait for the connection to close.
        QCOMPARE(got.exitCode, 0);
        QCOMPARE(got.out, QByteArray("1\n"));
    }

    // Imports by another process, small (caught up name by name), large (the keys they touch
    // load afresh) and larger than the change record (everything loads afresh).
    void otherProcessImportsCountAtOnce()
    {
        Registry hive(hivePath());
        QVERIFY(hive.setValue(kBlockLpKey, QStringLiteral("139"), QStringLiteral("1")));
        const QStringList onHive = {QStringLiteral("--hive"), hivePath()};
        for (int count : {3, 300, 12000}) {
            // These lookups fill the cache for both keys before the import runs. Without them the
            // hive would have nothing out of date to correct, and the checks below would prove
            // little.
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("x")),
                     QString());
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("139")),
                     QStringLiteral("1"));
            // The change to 139 comes first: in the largest import its record is pruned.
            QByteArray text = "varnhold-reg 1\nkey\t" + kBlockLpKey.toUtf8() +
                              "\nvalue\t139\t0\nkey\t" + kBlockIpKey.toUtf8() + '\n';
            // Addresses of their own for each import: a rule names an address.
            const auto address = [count](int i) {
                // The count picks the second number: 3 gives 10.3, 300 gives 10.44 and 12000 gives
                // 10.224. The last address of the largest import, i = 11999, is 10.224.46.223.
                // With shared addresses, the check on the last one could pass on a value left by
                // an earlier round.
                return QStringLiteral("10.%1.%2.%3").arg(count % 256).arg(i / 256).arg(i % 256);
            };
            for (int i = 0; i < count; ++i)
                text += "value\t" + address(i).toUtf8() + "\t1\n";
            QProcess tool;
            tool.start(QStringLiteral(VARNHOLD_FOLDER) + QStringLiteral("/varnhold-reg"),
                       onHive + QStringList{QStringLiteral("import"), QStringLiteral("-")});
            tool.write(text);
            // Ends the tool's standard input, which tells it that the text is complete.
            tool.closeWriteChannel();
            QVERIFY(tool.waitForFinished(60000));
            QCOMPARE(tool.exitCode(), 0);

            const QString last = address(count - 1);
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, last), QStringLiteral("1"));
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("139")),
                     QStringLiteral("0"));
            // Sets the value back to 1, which the next round expects at its start and its import
            // then turns to 0 again.
            QVERIFY(hive.setValue(kBlockLpKey, QStringLiteral("139"), QStringLiteral("1")));
        }
    }

    // Two hives on one file in one process: each sees the other's writes at once.
    void secondConnectionWritesCountAtOnce()
    {
        Registry first(hivePath());
        Registry second(hivePath());
        // Makes the first hive remember that the value is missing, before the second one writes
        // it.
        QCOMPARE(first.value(kOptionsKey, QStringLiteral("seclvl")).data, std::nullopt);
        QVERIFY(second.setValue(kOptionsKey, QStringLiteral("seclvl"), QStringLiteral("2")));
        QCOMPARE(first.value(kOptionsKey, QStringLiteral("seclvl")).data, QStringLiteral("2"));
        QVERIFY(first.setValue(kOptionsKey, QStringLiteral("subnet"), QStringLiteral("1")));
        QCOMPARE(second.value(kOptionsKey, QStringLiteral("subnet")).data, QStringLiteral("1"));
        // After its own write the first hive must still hold what it learned from the second one.
        QCOMPARE(first.value(kOptionsKey, QStringLiteral("seclvl")).data, QStringLiteral("2"));

        // A writer that is not a Registry at all, straight through SQLite.
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(hivePath()).constData(), &other), SQLITE_OK);
        // SQLite never treats a text and a blob as equal, so the name is cast to match the stored
        // blob. An UPDATE that matches no row also returns SQLITE_OK, so only the lookup below
        // shows that the change took place.
        QCOMPARE(sqlite3_exec(other,
                              "UPDATE hive_values SET data = CAST('3' AS BLOB)"
                              " WHERE name = CAST('seclvl' AS BLOB)",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(other);
        QCOMPARE(first.value(kOptionsKey, QStringLiteral("seclvl")).data, QStringLiteral("3"));
    }

    // The change record names what changed since a revision, whoever wrote it, and admits
    // when it cannot say.
    void changeRecordListsWhatChanged()
    {
        Registry hive(hivePath());
        Registry other(hivePath());
        QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("b"), QStringLiteral("1")));
        QVERIFY(other.createKey(kBlockRpKey));
        // Taken after both keys exist. Creating a key is recorded as a change of its own, so a
        // missing key would add entries to the expected list.
        const quint64 start = hive.revision();
        QCOMPARE(hive.changesSince(start), std::vector<HiveChange>{});

        QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("a"), QStringLiteral("1")));
        QVERIFY(hive.deleteValue(kBlockIpKey, QStringLiteral("b")));
        // A refused write must leave no trace in the record, so it has no counterpart in the
        // expected list.
        QVERIFY(!hive.setValue(QStringLiteral("\\bad"), QStringLiteral("x"), QStringLiteral("1")));
        QVERIFY(other.setValue(kBlockIpKey, QStringLiteral("c"), QStringLiteral("1")));
        QVERIFY(other.setValue(kBlockRpKey, QStringLiteral("80"), QStringLiteral("0")));
        const quint64 now = hive.revision();
        // In the order the changes were made, across both connections. A deletion looks like a
        // write here: an entry gives key and name, and the reader has to look up what the value is
        // now.
        const std::vector<HiveChange> expected = {{kBlockIpKey, QStringLiteral("a")},
                                                  {kBlockIpKey, QStringLiteral("b")},
                                                  {kBlockIpKey, QStringLiteral("c")},
                                                  {kBlockRpKey, QStringLiteral("80")}};
        QCOMPARE(hive.changesSince(start), expected);
        QCOMPARE(hive.changesSince(now), std::vector<HiveChange>{});
        // An empty list means that nothing changed, while nullopt means that the hive can't tell,
        // as for a revision it hasn't reached yet. A caller must not treat the two alike.
        QCOMPARE(hive.changesSince(now + 1), std::nullopt);

        // An import is too large to list, wherever it was made.
        QVERIFY(other.importKeys({{kBlockLpKey, {{QStringLiteral("139"), QStringLiteral("1")}}}}));
        QVERIFY(hive.revision() > now);
        // The one-value import made through the other connection can still be listed from here.
        // Only after an import through this hive itself does the answer for the same revision
        // become nullopt.
        QVERIFY(hive.changesSince(now).has_value());
        QVERIFY(hive.importKeys({{kBlockLpKey, {{QStringLiteral("139"), QStringLiteral("0")}}}}));
        QCOMPARE(hive.changesSince(now), std::nullopt);
        // Counting from the current revision works again at once, so a reader that has reloaded
        // everything can go on from there.
        QCOMPARE(hive.changesSince(hive.revision()), std::vector<HiveChange>{});
    }

    // Stores 100000 addresses in one key and looks some up through a new connection, which can't
    // lean on what the importing one had in memory.
    void lookupInLargeKey()
    {
        HiveKey big{kBlockIpKey, {}};
        for (int i = 0; i < 100000; ++i)
            big.values.emplace_back(
                QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff),
                i % 2 ? QStringLiteral("1") : QStringLiteral("0"));
        {
            Registry hive(hivePath());
            QVERIFY2(hive.importKeys({big}), qPrintable(describeHiveProblem(hive.problem())));
        }
        Registry hive(hivePath());
        // The first and last entries, both sides of the step from 65535 to 65536, and both even
        // and odd indexes, so that both data values are met.
        for (int i : {0, 1, 4242, 65535, 65536, 99998, 99999}) {
            const auto& [name, data] = big.values[size_t(i)];
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, name), data);
        }
        // Would need an index above 589824, so it can't be among the stored names.
        QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("10.9.9.9")),
                 QString());
        QCOMPARE(LoadRegList(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("1")).size(),
                 50000);
    }

    void foreignFileLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("sql"); // empty: random bytes
        QTest::newRow("random bytes") << QByteArray();
        QTest::newRow("database of another program")
            << QByteArray("PRAGMA application_id = 1234; CREATE TABLE notes (t TEXT);"
                          "INSERT INTO notes VALUES ('keep me');");
        // A table with a name the hive uses is not enough to make the file a hive when the
        // application id is not set.
        QTest::newRow("database without an id")
            << QByteArray("CREATE TABLE hive_keys (x); INSERT INTO hive_keys VALUES (1);");
        // Has the id a hive carries but a higher version, so the version alone must keep the hive
        // from touching it.
        QTest::newRow("hive of a newer version")
            << QByteArray("PRAGMA application_id = 1450339944; PRAGMA user_version = 99;"
                          "CREATE TABLE future (x);");
        // Id and version don't settle it either: the tables themselves are checked before the file
        // is used.
        QTest::newRow("hive with an unknown layout")
            << QByteArray("PRAGMA application_id = 1450339944; PRAGMA user_version = 1;"
                          "CREATE TABLE hive_keys (id INTEGER PRIMARY KEY, path TEXT);");
        // WAL mode is kept in the database file, so whoever opens it next gets it too. Even a
        // reader may then create side files or move logged pages into the file, which the digest
        // would show.
        QTest::newRow("foreign database in WAL mode")
            << QByteArray("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t "
                          "VALUES (1);");
    }

    void foreignFileLeftAlone()
    {
        QFETCH(QByteArray, sql);
        if (sql.isEmpty()) {
            QFile file(hivePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray noise(16384, '\0');
            // The fixed seed gives the same 4096 numbers, 16384 bytes, on each run, so a failure
            // can be repeated.
            QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()),
                                          noise.size() / 4);
            file.write(noise);
        } else {
            makeDatabase(hivePath(), sql.constData());
        }
        const QByteArray before = fileDigest(hivePath());
        // Without this, a file that couldn't be read would give two empty digests, and the
        // comparisons below would pass.
        QVERIFY(!before.isEmpty());
        {
            Registry hive(hivePath());
            QCOMPARE(hive.state(), Registry::State::Volatile);
            QVERIFY2(describeHiveProblem(hive.problem()).contains(hivePath()),
                     qPrintable(describeHiveProblem(hive.problem())));
            QVERIFY2(hive.problem().kind == HiveProblem::Kind::NotOurs,
                     qPrintable(describeHiveProblem(hive.problem())));
            // It still works, in memory.
            QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("x"),
                                 QStringLiteral("1")));
            QCOMPARE(GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("x")),
                     QStringLiteral("1"));
            QCOMPARE(LoadRegList(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("1")),
                     QStringList{QStringLiteral("x")});
            // Successful writes in memory must not clear this problem, unlike one caused by a
            // refused write: the user still has to learn that nothing is being saved.
            QVERIFY(bool(hive.problem()));
        }
        QCOMPARE(fileDigest(hivePath()), before);
        Registry again(hivePath());
        // The value from the first hive lived in its memory only, so a second one on the same path
        // must not find it.
        QCOMPARE(again.value(kBlockIpKey, QStringLiteral("x")).data, std::nullopt);
        QCOMPARE(fileDigest(hivePath()), before);
    }

    // Gives what stands at the hive's path, the mode of the folder around it, and whether the hive
    // behind it should be used.
    void onlyTrustedLinksLeadToTheHive_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("followed");
        QTest::newRow("link of root's in a folder only root writes") << "link" << 0755 << true;
        // The mode 03770 is set-group-ID, sticky and full access for owner and group.
        QTest::newRow("link in a folder the group writes") << "link" << 03770 << false;
        // Opening a FIFO in the ordinary way waits for a process at the other end, so a hive that
        // did so would hang here instead of falling back to memory.
        QTest::newRow("FIFO") << "fifo" << 03770 << false;
    }

    void onlyTrustedLinksLeadToTheHive()
    {
        QFETCH(QString, kind);
        QFETCH(int, folderMode);
        QFETCH(bool, followed);
        // The real hive and the link to it need separate folders, because the row changes the mode
        // of the link's folder only.
        QTemporaryDir data;
        QTemporaryDir program;
        const QString target = data.filePath(QStringLiteral("registry.db"));
        {
            Registry made(target);
            QVERIFY(made.setValue(kBlockIpKey, QStringLiteral("203.0.113.9"), QStringLiteral("1")));
        }
        // Taken once the block above has closed the hive. Closing the last connection moves logged
        // writes into the main file, so the digest covers the stored rule.
        const QByteArray before = fileDigest(target);
        const QString path = program.filePath(QStringLiteral("registry.db"));
        if (kind == QLatin1String("link"))
            QCOMPARE(::symlink(QFile::encodeName(target).constData(),
                               QFile::encodeName(path).constData()),
                     0);
        else
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0660), 0);
        QCOMPARE(::chmod(QFile::encodeName(program.path()).constData(), mode_t(folderMode)), 0);

        Registry hive(path);
        QCOMPARE(hive.state(), followed ? Registry::State::Persistent : Registry::State::Volatile);
        QCOMPARE(hive.value(kBlockIpKey, QStringLiteral("203.0.113.9")).data,
                 followed ? std::optional<QString>(QStringLiteral("1")) : std::nullopt);
        // Succeeds in both cases. When the link isn't followed the write stays in memory, which
        // the digest of the target confirms below; when it is followed the target changes, so no
        // digest is compared.
        QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("203.0.113.10"), QStringLiteral("1")));
        if (!followed) {
            QVERIFY2(describeHiveProblem(hive.problem()).contains(path),
                     qPrintable(describeHiveProblem(hive.problem())));
            QCOMPARE(fileDigest(target), before);
        }
    }

    void sharedFolderKeepsTheSideFiles()
    {
        // Sticky, as the package's data folder: SQLite's side files outlive every connection,
        // so the ones the package made (root's) are the ones members use.
        QTemporaryDir shared;
        // Must come before the hive is first opened, since the folder's mode decides whether the
        // side files stay.
        QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 03770), 0);
        const QString path = shared.filePath(QStringLiteral("registry.db"));
        {
            Registry hive(path);
            QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("203.0.113.9"), QStringLiteral("1")));
        }
        QVERIFY(QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(QFile::exists(path + QStringLiteral("-shm")));
        Registry again(path);
        QCOMPARE(again.value(kBlockIpKey, QStringLiteral("203.0.113.9")).data, QStringLiteral("1"));

        // Elsewhere they go with the last connection, as SQLite does by default.
        const QString own = hivePath();
        {
            Registry hive(own);
            QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("203.0.113.9"), QStringLiteral("1")));
        }
        // The shared test folder is private to its owner, so here the ordinary SQLite clean-up
        // applies.
        QVERIFY(!QFile::exists(own + QStringLiteral("-wal")));
    }

    void hiveInAFolderMembersCannotAddTo()
    {
        // The package's data folder: members enter it and write the hive and its side files,
        // all root's, but may add no name there. Root ignores folder modes, so a child of
        // another user, in the folder's group, does a member's part.
        if (::geteuid() != 0)
            QSKIP("needs root: it makes files of another group and becomes another user");
        constexpr uid_t member = 65534;
        constexpr gid_t group = 65534;
        QTemporaryDir data;
        const QString path = data.filePath(QStringLiteral("registry.db"));
        {
            Registry made(path);
            QVERIFY(made.setValue(kBlockIpKey, QStringLiteral("203.0.113.9"), QStringLiteral("1")));
        }
        const QStringList names{QStringLiteral("registry.db"), QStringLiteral("registry.db-shm"),
                                QStringLiteral("registry.db-wal")};
        for (const QString& name : names) {
            const QByteArray file = QFile::encodeName(data.filePath(name));
            // Creates a side file that closing the hive has removed, and leaves an existing file's
            // contents alone, as O_TRUNC is not given. An empty -wal file is valid and simply
            // holds no changes.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
            QVERIFY(fd >= 0);
            ::close(fd);
            QCOMPARE(::chown(file.constData(), 0, group), 0);
            // The mode given to open is reduced by the umask, so it is set again here to make sure
            // that the group may write.
            QCOMPARE(::chmod(file.constData(), 0660), 0);
        }
        const QByteArray folder = QFile::encodeName(data.path());
        QCOMPARE(::chown(folder.constData(), 0, group), 0);
        // The group may enter and list the folder but not add or remove names in it.
        QCOMPARE(::chmod(folder.constData(), 0750), 0);
        // Also lists hidden and system entries, so an unexpected file can't escape the comparison.
        // Sorting by name matches the order of names above.
        const auto entries = [&data] {
            return QDir(data.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name);
        };
        // Root's own process, the last to close it, leaves the side files for the members.
        {
            Registry root(path);
            QCOMPARE(root.state(), Registry::State::Persistent);
            QVERIFY(
                root.setValue(kBlockIpKey, QStringLiteral("203.0.113.10"), QStringLiteral("1")));
        }
        QCOMPARE(entries(), names);

        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The child leaves through _exit, so it never returns into the test run. An ordinary
        // return would run the destructor of the temporary folder in the child and go on with the
        // remaining tests in two processes.
        if (child == 0)
            ::_exit(memberSteps(path, member, group));
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // Indexed by the child's exit code, so the order must follow the return values of
        // memberSteps, 1 to 6. A new step there needs a line here and a higher limit in the check
        // below.
        static const char* const failedStep[] = {
            nullptr,
            "could not become the member",
            "the member could add a name to the folder",
            "the member's hive is not open for writing",
            "the member did not read root's rule",
            "the member could not store a rule",
            "the member's hive did not open again with its rule",
        };
        const int step = WEXITSTATUS(status);
        QVERIFY2(step == 0, step < 7 ? failedStep[step] : "the member's child failed");
        // The member's two openings and closings must neither add nor remove a file.
        QCOMPARE(entries(), names);
        // Root reads the rule the child stored, so the write reached the shared files and not just
        // the child's memory.
        Registry after(path);
        QCOMPARE(after.value(kBlockIpKey, QStringLiteral("203.0.113.11")).data,
                 QStringLiteral("1"));
    }

    void plantedJournalIsNamed()
    {
        // A rollback journal beside the hive, of a byte, as anyone who could add a name there
        // could leave: SQLite would roll it back first, so the hive is not read, and the
        // message says why rather than calling the hive damaged.
        {
            Registry made(hivePath());
            QVERIFY(made.setValue(kBlockIpKey, QStringLiteral("203.0.113.9"), QStringLiteral("1")));
        }
        const QByteArray before = fileDigest(hivePath());
        const QString journal = hivePath() + QStringLiteral("-journal");
        {
            QFile file(journal);
            // Checks the length written as well, since an empty journal would be a different case.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        }
        QVERIFY(
            QFile::setPermissions(journal, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        {
            Registry hive(hivePath());
            QCOMPARE(hive.state(), Registry::State::Volatile);
            const QString text = describeHiveProblem(hive.problem());
            QVERIFY2(text.contains(journal) && !text.contains(QStringLiteral("damaged")),
                     qPrintable(text));
        }
        // A rollback would have changed the hive and removed the journal, so both are checked.
        QCOMPARE(fileDigest(hivePath()), before);
        QVERIFY(QFile::exists(journal));
    }

    // SQLite takes a file of zero bytes for an empty database, so nothing is lost by making a hive
    // of it. That sets it apart from the contents in foreignFileLeftAlone, which are left as they
    // are.
    void emptyFileIsANewHive()
    {
        QFile file(hivePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        {
            Registry hive(hivePath());
            QCOMPARE(hive.state(), Registry::State::Persistent);
            QVERIFY(hive.setValue(kOptionsKey, QStringLiteral("warnexit"), QStringLiteral("1")));
        }
        Registry hive(hivePath());
        QCOMPARE(hive.value(kOptionsKey, QStringLiteral("warnexit")).data, QStringLiteral("1"));
    }

    void readOnlyFileRefusesWrites()
    {
        {
            Registry hive(hivePath());
            QVERIFY(hive.setValue(kBlockIpKey, QStringLiteral("x"), QStringLiteral("1")));
        }
        QVERIFY(QFile::setPermissions(hivePath(), QFile::ReadOwner | QFile::ReadGroup));
        // Declared before the hive, so it is destroyed after it: the hive is opened, used and
        // closed under plain permissions. Opened earlier, it could hold a descriptor that still
        // allows writing.
        WithoutFileOverride plainPermissions;
        if (!plainPermissions.active())
            QSKIP("cannot give up the file-permission override");
        const QByteArray before = fileDigest(hivePath());

        Registry hive(hivePath());
        // Persistent says that the hive comes from the file, not that it can be written. The
        // problem kind is what tells the two apart, already on opening and before a write is
        // tried.
        QCOMPARE(hive.state(), Registry::State::Persistent);
        QVERIFY2(hive.problem().kind == HiveProblem::Kind::ReadOnly,
                 qPrintable(describeHiveProblem(hive.problem())));
        QCOMPARE(hive.value(kBlockIpKey, QStringLiteral("x")).data, QStringLiteral("1"));
        QVERIFY(!SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("y"),
                              QStringLiteral("1")));
        QVERIFY(!DeleteRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("x")));
        QVERIFY(!hive.createKey(QStringLiteral("New")));
        QVERIFY2(describeHiveProblem(hive.problem()).contains(hivePath()),
                 qPrintable(describeHiveProblem(hive.problem())));
        QCOMPARE(hive.value(kBlockIpKey, QStringLiteral("y")).data, std::nullopt);
        // The refused delete must not drop the value from the cache either.
        QCOMPARE(hive.value(kBlockIpKey, QStringLiteral("x")).data, QStringLiteral("1"));
        QCOMPARE(fileDigest(hivePath()), before);
    }

    // A write that cannot get the hive within the busy timeout fails, stores nothing, and
    // the next write after the other writer finished succeeds.
    void busyHiveFailsTheWrite()
    {
        Registry hive(hivePath());
        QVERIFY(hive.setValue(kOptionsKey, QStringLiteral("seclvl"), QStringLiteral("2")));
        // A short wait keeps the test quick, as the lock below is certain to outlast it.
        hive.setBusyTimeout(50);

        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(hivePath()).constData(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once, without changing anything, so our write
        // has to wait for it.
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        QVERIFY(!hive.setValue(kOptionsKey, QStringLiteral("seclvl"), QStringLiteral("3")));
        QVERIFY2(describeHiveProblem(hive.problem()).contains(QLatin1String("busy")),
                 qPrintable(describeHiveProblem(hive.problem())));
        // Reading still works while the other connection holds the lock, and gives the old data,
        // so the failed write didn't reach the cache.
        QCOMPARE(hive.value(kOptionsKey, QStringLiteral("seclvl")).data, QStringLiteral("2"));
        QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);

        // Nothing has to be reopened or reset: the next write goes through on the same connection
        // and clears the problem.
        QVERIFY(hive.setValue(kOptionsKey, QStringLiteral("seclvl"), QStringLiteral("3")));
        QVERIFY(!hive.problem());
        QCOMPARE(hive.value(kOptionsKey, QStringLiteral("seclvl")).data, QStringLiteral("3"));
    }

    // A set of changes is stored in one transaction, each change listed in the change record;
    // one change the file refuses (a trigger, as a broken disk would) leaves the earlier ones of
    // its set unstored, in this and every other connection.
    void writeIsAllOrNothing()
    {
        const QString a = QStringLiteral("A");
        const QString ab = QStringLiteral("A\\B");
        const QString ac = QStringLiteral("A\\C");
        Registry hive(hivePath());
        Registry other(hivePath());
        QVERIFY(hive.setValue(a, QStringLiteral("kept"), QStringLiteral("1")));
        // Puts the value in the other connection's cache, so that its deletion has something to
        // correct there.
        QCOMPARE(other.value(a, QStringLiteral("kept")).data, QStringLiteral("1"));

        const quint64 start = hive.revision();
        // The changes apply in the order given: new is written as 1 and then as 2, so 2 remains. A
        // change without data deletes its name.
        QVERIFY(hive.write({{ab, QStringLiteral("new"), QStringLiteral("1")},
                            {a, QStringLiteral("kept"), std::nullopt},
                            {ab, QStringLiteral("new"), QStringLiteral("2")}}));
        QVERIFY(!hive.problem());
        for (Registry* reader : {&hive, &other}) {
            QCOMPARE(reader->value(a, QStringLiteral("kept")).data, std::nullopt);
            QCOMPARE(reader->value(ab, QStringLiteral("new")).data, QStringLiteral("2"));
        }
        // Three changes give four entries: the new key comes first, as an entry without a name,
        // and both writes to new are listed rather than merged. The key A already exists, so it
        // has no such entry.
        const std::vector<HiveChange> expected = {{ab, std::nullopt},
                                                  {ab, QStringLiteral("new")},
                                                  {a, QStringLiteral("kept")},
                                                  {ab, QStringLiteral("new")}};
        QCOMPARE(hive.changesSince(start), expected);

        QVERIFY(test::refuseHiveWritesOf(hivePath(), QStringLiteral("refused")));
        // The refused change stands last on purpose. By then the key ac has been created and new
        // deleted inside the transaction, so both have to be undone.
        QVERIFY(!hive.write({{ac, QStringLiteral("x"), QStringLiteral("1")},
                             {ab, QStringLiteral("new"), std::nullopt},
                             {a, QStringLiteral("refused"), QStringLiteral("1")}}));
        QCOMPARE(hive.problem().kind, HiveProblem::Kind::WriteFailed);
        for (Registry* reader : {&hive, &other}) {
            QCOMPARE(reader->value(ab, QStringLiteral("new")).data, QStringLiteral("2"));
            QCOMPARE(reader->value(a, QStringLiteral("refused")).data, std::nullopt);
            QVERIFY(!reader->keyExists(ac).data);
        }
    }

    void importIsAllOrNothing()
    {
        Registry hive(hivePath());
        QVERIFY(hive.setValue(QStringLiteral("A"), QStringLiteral("kept"), QStringLiteral("1")));
        // The first key is valid and the second holds a name with a lone low surrogate. Writing
        // keys one by one would leave A changed before B is found to be bad.
        const std::vector<HiveKey> bad = {
            {QStringLiteral("A"), {{QStringLiteral("new"), QStringLiteral("1")}}},
            {QStringLiteral("B"), {{QString(QChar(0xDC00)), QStringLiteral("1")}}},
        };
        QVERIFY(!hive.importKeys(bad));
        QCOMPARE(hive.value(QStringLiteral("A"), QStringLiteral("new")).data, std::nullopt);
        QVERIFY(!hive.keyExists(QStringLiteral("B")).data);

        // A occurs twice with different data for the same name, so the later entry has to win. The
        // key without values must still be created.
        const std::vector<HiveKey> good = {
            {QStringLiteral("A"), {{QStringLiteral("new"), QStringLiteral("1")}}},
            {QStringLiteral("A\\Empty"), {}},
            {QStringLiteral("A"), {{QStringLiteral("new"), QStringLiteral("2")}}},
        };
        QVERIFY(hive.importKeys(good));
        QCOMPARE(hive.value(QStringLiteral("A"), QStringLiteral("new")).data, QStringLiteral("2"));
        QVERIFY(hive.keyExists(QStringLiteral("A\\Empty")).data);
        // An import adds to a key and doesn't replace it, so the earlier value kept is still
        // there. The export gives A once, with its names in order, although it was imported in two
        // parts.
        const std::vector<HiveKey> expected = {
            {QStringLiteral("A"),
             {{QStringLiteral("kept"), QStringLiteral("1")},
              {QStringLiteral("new"), QStringLiteral("2")}}},
            {QStringLiteral("A\\Empty"), {}},
        };
        QCOMPARE(hive.exportKeys().data, expected);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRegistry)
#include "test_registry.moc"
