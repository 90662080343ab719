/*
 * Runs the built varnhold-reg program as a child process on hives in a temporary folder and checks
 * its exit status, its output and what the hive holds afterwards. runTool makes one complete run;
 * tests that need another user, several processes at once or a kill drive QProcess themselves.
 * Where the test writes or reads a hive through Registry, it does so in its own process, beside
 * the tool. A refused command is shown to change nothing by comparing a digest or an export from
 * before and after. In these tests the tool exits with 1 for a missing key or value and with 2 for
 * other mistakes.
 */
#include "core/HiveMessages.h"
#include "core/RegistryText.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace varnhold;

namespace {

struct ToolRun {
    // Stays -1 when the tool does not start, and runTool gives the same for a crash, so neither
    // can pass for one of the statuses 0, 1 and 2 the tests expect.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The path holds a slash, so QProcess starts the program in the built folder and does not look for
// one on PATH.
QString toolPath()
{
    return QStringLiteral(VARNHOLD_FOLDER) + QStringLiteral("/varnhold-reg");
}

ToolRun runTool(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess tool;
    tool.start(toolPath(), arguments);
    if (!tool.waitForStarted(10000))
        return {};
    tool.write(input);
    // Tells the tool that its input has ended. Without this, "import -" would go on waiting for
    // more until the time limit below.
    tool.closeWriteChannel();
    tool.waitForFinished(60000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), tool.readAllStandardError()};
}

// Gives 32 bytes for a file it can read and an empty array for one it cannot open, so a hive that
// vanished during a test differs from the digest taken before.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Names and data that a line-based format could mangle.
std::vector<HiveKey> awkwardHive()
{
    // QStringLiteral takes the length from the literal itself, so the text with \0 keeps what
    // follows the NUL.
    const QStringList texts = {
        QString(),
        QStringLiteral("tab\there"),
        QStringLiteral("new\nline"),
        QStringLiteral("back\\slash"),
        QStringLiteral("per%25cent%"),
        QStringLiteral("cr\r\ncrlf\r"),
        QStringLiteral("nul\0inside"),
        QStringLiteral("trailing space "),
        QStringLiteral(" leading space"),
        QStringLiteral("\u00fcml\u00e4ut \u4e2d\u6587 \U0001F600"),
        QStringLiteral("\ufeffbom first"),
        QStringLiteral("#hash"),
        QStringLiteral("del\x7f and \x01\x1f"),
        QStringLiteral("key\tvalue\tlookalike"),
    };
    std::vector<HiveKey> keys;
    keys.push_back({QStringLiteral("Odd\\Names"), {}});
    // Each text is used once as a name and once as data, three places apart: the empty name gets
    // "back\slash", and "#hash", at index 11, gets the empty text at index 14 % 14 = 0. The names
    // must differ from each other, or a later value would replace an earlier one in the hive.
    for (int i = 0; i < texts.size(); ++i)
        keys.back().values.emplace_back(texts[i], texts[(i + 3) % texts.size()]);
    // The path itself holds a tab, a newline and the plain characters "%41". If export did not
    // escape the percent sign, import would read them back as "A".
    keys.push_back({QStringLiteral("Odd\\k\u00e9y with\ttab\\and\nnewline %41"),
                    {{QString(), QStringLiteral("default")}}});
    // A key without values has no value line to carry it, so it survives an export only through
    // its own key line.
    keys.push_back({QStringLiteral("Odd\\Empty"), {}});
    // Program rules whose paths hold what a line-based format could mangle: each is taken by
    // import as set takes it.
    keys.push_back(
        {kBlockAppKey,
         {{QStringLiteral("/opt/my app/bin/run"), QStringLiteral("1")},
          {QStringLiteral("/opt/q'uo\"te=\\x"), QStringLiteral("0")},
          {QStringLiteral("/opt/caf\u00e9/\u4e2d\u6587/\U0001F600"), QStringLiteral("1")},
          {QStringLiteral("/opt/%41 #hash\\tab"), QStringLiteral("0")},
          {QStringLiteral("/opt/trailing "), QStringLiteral("1")}}});
    return keys;
}

} // namespace

class TestVarnholdReg : public QObject {
    Q_OBJECT

private:
    // One folder serves all tests of the class; init empties it of files between them.
    QTemporaryDir dir_;
    QString hive() const { return dir_.filePath(QStringLiteral("registry.db")); }
    // Gives the options that go in front of a command. Without them the tool would work on its own
    // default hive instead of the test's.
    QStringList onHive(const QString& path = {}) const
    {
        return {QStringLiteral("--hive"), path.isEmpty() ? hive() : path};
    }

private slots:
    // Qt Test calls this before each test function and each of its data rows, so a test finds no
    // hive unless it makes one. Hidden files go too, so a leftover from one test cannot be counted
    // in another. Folders, links to folders and links that lead nowhere are not listed by this
    // filter and stay, which programRuleNames allows for.
    void init()
    {
        QVERIFY(dir_.isValid());
        for (const QString& file : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir_.filePath(file));
    }

    void setGetListDelete()
    {
        const QString key = kBlockIpKey;
        // The higher address is set first, so that the list below shows its order comes from the
        // names and not from the order of writing.
        QCOMPARE(runTool(onHive() + QStringList{"set", key, "203.0.113.7", "1"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"set", key, "10.0.0.1", "0"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"set", kOptionsKey, "seclvl", "3"}).exitCode, 0);
        // Other keys take any text; the empty name is the key's default value.
        const QString other = QStringLiteral("Other\\Key");
        QCOMPARE(runTool(onHive() + QStringList{"set", other, "", "default"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"set", other, "n", "2 "}).exitCode, 0);

        ToolRun run = runTool(onHive() + QStringList{"get", key, "203.0.113.7"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("1\n"));
        QCOMPARE(runTool(onHive() + QStringList{"get", key, "203.0.113.8"}).exitCode, 1);
        // Names are compared exactly: the trailing space is not trimmed, so this is another name
        // and the status is 1.
        QCOMPARE(runTool(onHive() + QStringList{"get", key, "203.0.113.7 "}).exitCode, 1);
        run = runTool(onHive() + QStringList{"get", other, ""});
        QCOMPARE(run.out, QByteArray("default\n"));

        run = runTool(onHive() + QStringList{"list", key});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("10.0.0.1\t0\n203.0.113.7\t1\n"));
        run = runTool(onHive() + QStringList{"list", other});
        // The default value has an empty name, so its line begins with the tab. The space that
        // ends the data "2 " is written as %20, since it could not be seen at the end of a line.
        QCOMPARE(run.out, QByteArray("\tdefault\nn\t2%20\n"));

        // The program's own reading agrees with the tool.
        {
            // Opened in a block of its own, so the test has let go of the hive before the next
            // tool run.
            Registry registry(hive());
            QCOMPARE(GetRegValue(registry, HKEY_LOCAL_MACHINE, kOptionsKey, QStringLiteral("seclvl")),
                     QStringLiteral("3"));
        }

        QCOMPARE(runTool(onHive() + QStringList{"delete", key, "203.0.113.7"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"get", key, "203.0.113.7"}).exitCode, 1);
        // The firewall's keys need not exist yet; other keys are made by set or import.
        QCOMPARE(runTool(onHive() + QStringList{"list", kBlockRpKey}).out, QByteArray());
        QCOMPARE(runTool(onHive() + QStringList{"delete", other, "n"}).exitCode, 0);
        // Deleting one value leaves the key and its other values in place.
        QCOMPARE(runTool(onHive() + QStringList{"list", other}).out, QByteArray("\tdefault\n"));
    }

    // The options that need no command, and keys or data that are wrong: the hive is left as
    // it was.
    void optionsAndMistakes_data()
    {
        // Rows give what follows the --hive option that the test puts in front. In arguments and
        // err, {missing} stands for the path of a hive that does not exist; the test fills it in,
        // because the temporary folder is not known here.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out"); // what standard output starts with
        QTest::addColumn<QString>("err"); // a part of standard error

        const QString rules = kBlockIpKey;
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: varnhold-reg" << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "Usage: varnhold-reg" << "";
        // The expected text ends with a newline, which makes the test compare the whole output and
        // not just its start.
        QTest::newRow("--version") << QStringList{"--version"} << 0
                                   << "varnhold-reg (Varnhold Firewall) " VARNHOLD_VERSION "\n" << "";

        const QString meant = QStringLiteral("the firewall's key is ") + rules;
        // The firewall's keys are matched letter for letter. A near miss is not taken as meant,
        // but the message names the key that would have been right.
        QTest::newRow("key in other letter case")
            << QStringList{"list", "software\\tannerhill\\ostrelle\\block\\ip"} << 1 << ""
            << "no such key: software\\tannerhill\\ostrelle\\block\\ip (" + meant;
        QTest::newRow("key with slashes")
            << QStringList{"get", "SOFTWARE/Tannerhill/Ostrelle/block/ip", "203.0.113.7"} << 1 << ""
            << "no such key: SOFTWARE/Tannerhill/Ostrelle/block/ip (" + meant;
        QTest::newRow("key with a leading backslash")
            << QStringList{"delete", "\\" + rules, "203.0.113.7"} << 1 << ""
            << "no such key: \\" + rules + " (" + meant;
        // Elsewhere set makes a key that is not there, as it does for Other\Key. For a near miss
        // of a firewall key that would store a rule the firewall does not look up, so the command
        // is refused with status 1.
        QTest::newRow("set on a misspelt key")
            << QStringList{"set", kProgramKey + "\\Block\\IP", "203.0.113.9", "1"} << 1 << ""
            << "no such key: " + kProgramKey + "\\Block\\IP (the firewall's key is " + rules;
        QTest::newRow("key below the firewall's that it never reads")
            << QStringList{"set", kProgramKey + "\\block\\xx", "n", "1"} << 1 << ""
            << "no such key: " + kProgramKey + "\\block\\xx (the firewall's keys are " + rules;
        QTest::newRow("list of a key not in the hive")
            << QStringList{"list", "Other\\Key"} << 1 << "" << "no such key: Other\\Key";
        QTest::newRow("delete in a key not in the hive")
            << QStringList{"delete", "Other\\Key", "n"} << 1 << "" << "no such key: Other\\Key";
        // Two backslashes in a row leave an empty name between them, so this is not a path at all
        // and the message explains the form of a key instead of suggesting one.
        QTest::newRow("not a key path")
            << QStringList{"get", "A\\\\B", "n"} << 1 << "" << "no such key: A\\\\B (a key is names";

        const QString data = QStringLiteral("the data of a rule is 1 (block) or 0 (allow), not ");
        QTest::newRow("rule data yes")
            << QStringList{"set", rules, "203.0.113.9", "yes"} << 2 << "" << data + "\"yes\"";
        // The data is checked as text, not as a number: "01" would count as 1 and is still
        // refused, and so is "1 " in the next row.
        QTest::newRow("rule data 01")
            << QStringList{"set", kBlockLpKey, "139", "01"} << 2 << "" << data + "\"01\"";
        QTest::newRow("rule data with a space")
            << QStringList{"set", kBlockRpKey, "1025", "1 "} << 2 << "" << data + "\"1 \"";
        QTest::newRow("empty rule data")
            << QStringList{"set", kBlockRpKey, "1025", ""} << 2 << "" << data + "\"\"";
        const QString address = QStringLiteral("names an IPv4 or IPv6 address, not ");
        const QString port = QStringLiteral("names a port from 1 to 65535, not ");
        QTest::newRow("rule for a host name")
            << QStringList{"set", rules, "example.test", "1"} << 2 << "" << address + "\"example.test\"";
        QTest::newRow("rule for an address with a port")
            << QStringList{"set", rules, "203.0.113.9:80", "1"} << 2 << ""
            << address + "\"203.0.113.9:80\"";
        QTest::newRow("rule for a port by name")
            << QStringList{"set", kBlockRpKey, "http", "1"} << 2 << "" << port + "\"http\"";
        // 0 and 65536 are the nearest numbers outside the range 1 to 65535, so these two rows pin
        // both ends of it.
        QTest::newRow("rule for port 0")
            << QStringList{"set", kBlockLpKey, "0", "1"} << 2 << "" << port + "\"0\"";
        QTest::newRow("rule for a port out of range")
            << QStringList{"set", kBlockLpKey, "65536", "0"} << 2 << "" << port + "\"65536\"";

        // Options are taken only as the program reads them.
        QTest::newRow("level out of range")
            << QStringList{"set", kOptionsKey, "seclvl", "7"} << 2 << ""
            << "the option seclvl is 1 (High), 2 (Medium) or 3 (Low Security), not \"7\"";
        QTest::newRow("level as a word")
            << QStringList{"set", kOptionsKey, "seclvl", "yes"} << 2 << ""
            << "the option seclvl is 1 (High), 2 (Medium) or 3 (Low Security), not \"yes\"";
        QTest::newRow("subnet maybe")
            << QStringList{"set", kOptionsKey, "subnet", "maybe"} << 2 << ""
            << "the option subnet is 1 (on) or 0 (off), not \"maybe\"";
        QTest::newRow("warnexit 2")
            << QStringList{"set", kOptionsKey, "warnexit", "2"} << 2 << ""
            << "the option warnexit is 1 (on) or 0 (off), not \"2\"";
        // 101 is one past the upper end, and the log size of 0 in the next row is one below the
        // lower end.
        QTest::newRow("hold time past the longest")
            << QStringList{"set", kOptionsKey, "holdtime", "101"} << 2 << ""
            << "the option holdtime is a number of seconds from 1 to 100, not \"101\"";
        QTest::newRow("log size of none")
            << QStringList{"set", kOptionsKey, "logsize", "0"} << 2 << ""
            << "the option logsize is a size in MiB from 1 to 1024, not \"0\"";
        QTest::newRow("unknown option name")
            << QStringList{"set", kOptionsKey, "seclevel", "1"} << 2 << ""
            << "no such option: \"seclevel\" (the options are seclvl, subnet, warnsys, warnexit, "
               "active, WindowGeometry, holdtime, holdallow, logsize)";

        // A missing value is said, whichever command looks for it.
        QTest::newRow("get of a missing value")
            << QStringList{"get", rules, "203.0.113.8"} << 1 << ""
            << "no such value: \"203.0.113.8\" in " + rules;
        QTest::newRow("delete of a missing value")
            << QStringList{"delete", kBlockLpKey, "139"} << 1 << ""
            << "no such value: \"139\" in " + kBlockLpKey;

        // Only set and import make a hive, and say so; a read of a mistyped path makes none.
        const QString noFile = QStringLiteral("there is no registry file \"{missing}\" (the firewall "
                                              "makes it when it first starts; set and import make "
                                              "it too)");
        // The row's own --hive comes after the one the test puts in front, and the later one must
        // count: the message has to name the missing path although the first hive exists.
        for (const char* command : {"get", "delete"})
            QTest::newRow(qPrintable(QStringLiteral("%1 on a missing hive").arg(command)))
                << QStringList{"--hive", "{missing}", command, rules, "203.0.113.7"} << 2 << ""
                << noFile;
        QTest::newRow("list on a missing hive")
            << QStringList{"--hive", "{missing}", "list", rules} << 2 << "" << noFile;
        QTest::newRow("export of a missing hive")
            << QStringList{"--hive", "{missing}", "export"} << 2 << "" << noFile;
        // The note about the new file goes to standard error although the command succeeds, so
        // standard output stays free for data.
        QTest::newRow("set makes a missing hive")
            << QStringList{"--hive", "{missing}", "set", rules, "203.0.113.8", "1"} << 0 << ""
            << "made the registry file \"{missing}\"";

        QTest::newRow("unknown option")
            << QStringList{"--verbose", "list", rules} << 2 << "" << "unknown option --verbose";
        QTest::newRow("unknown command")
            << QStringList{"frobnicate"} << 2 << "" << "unknown command frobnicate";
    }

    void optionsAndMistakes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QCOMPARE(runTool(onHive() + QStringList{"set", kBlockIpKey, "203.0.113.7", "1"}).exitCode, 0);
        // Taken after the first set has ended. From here on the bytes of this hive must not change
        // in any row, even in the one that succeeds in making another hive.
        const QByteArray before = fileDigest(hive());
        const QString missing = dir_.filePath(QStringLiteral("registry-2.db"));
        arguments.replaceInStrings(QStringLiteral("{missing}"), missing);
        err.replace(QStringLiteral("{missing}"), missing);

        const ToolRun run = runTool(onHive() + arguments);
        // QVERIFY2 is used because it can print the tool's own message when the status is wrong,
        // which says more than two numbers.
        QVERIFY2(run.exitCode == status, run.err.constData());
        QVERIFY2(run.out.startsWith(out.toUtf8()), run.out.constData());
        if (out.endsWith(QLatin1Char('\n')))
            QCOMPARE(run.out, out.toUtf8());
        // An empty err column means that nothing at all may be written to standard error.
        if (err.isEmpty()) {
            QVERIFY2(run.err.isEmpty(), run.err.constData());
        } else {
            QVERIFY2(run.err.startsWith("varnhold-reg: "), run.err.constData());
            QVERIFY2(run.err.contains(err.toUtf8()), run.err.constData());
            // One line says what is wrong (a usage mistake adds the usage).
            if (!run.err.contains("Try 'varnhold-reg --help'"))
                QCOMPARE(run.err.count('\n'), 1);
        }
        QCOMPARE(fileDigest(hive()), before);
        // The second hive may exist in just one case: the row names it and the command succeeds.
        // In rows that do not name it, and after a failed get, delete, list or export of it, there
        // must be no such file.
        QCOMPARE(QFileInfo::exists(missing), arguments.contains(missing) && status == 0);
    }

    // A user the rights keep out is told that the hive cannot be read or changed, and why.
    void outsiderIsToldWhy_data()
    {
        // The modes are octal. Each row leaves one right missing for the command, and the message
        // has to name that one.
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("folderGroup");
        QTest::addColumn<int>("hiveMode");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("err"); // with the folder for {folder}, the hive for {hive}

        const QStringList set{"set", kBlockLpKey, "139", "1"};
        QTest::newRow("folder closed to all but root")
            << 0700 << "root" << 0660 << set
            << "cannot change the registry file \"{hive}\": permission denied: only root may enter {folder}";
        // The group has full rights on the folder, but the tool runs with its extra groups
        // cleared, so the login is outside it.
        QTest::newRow("folder open to a group")
            << 0770 << "daemon" << 0660 << QStringList{"list", kBlockLpKey}
            << "cannot read the registry file \"{hive}\": permission denied: only root and the "
               "members of the group \"daemon\" may enter {folder}, and this login is not a member";
        // The user can reach and read the hive, so a set fails on the hive's own mode first, and
        // the message names the file and not the folder.
        QTest::newRow("hive others may only read")
            << 0755 << "root" << 0644 << set
            << "cannot change the registry file \"{hive}\": permission denied: only root may change {hive}";
        // The hive keeps its journal beside it: a folder the user may not write keeps them from
        // the hive, even one they may read and write.
        QTest::newRow("readable hive in a folder others may not write")
            << 0755 << "root" << 0644 << QStringList{"list", kBlockLpKey}
            << "cannot read the registry file \"{hive}\": permission denied: only root may make "
               "files in {folder}, where the registry file keeps its journal (a copy of it in a "
               "folder of your own can be read with --hive)";
        // The mode 0666 lets anyone write the hive, so the folder is the one remaining reason for
        // the refusal.
        QTest::newRow("writable hive in a folder others may not write")
            << 0755 << "root" << 0666 << set
            << "cannot change the registry file \"{hive}\": permission denied: only root may make "
               "files in {folder}, where the registry file keeps its journal";
    }

    void outsiderIsToldWhy()
    {
        QFETCH(int, folderMode);
        QFETCH(QString, folderGroup);
        QFETCH(int, hiveMode);
        QFETCH(QStringList, command);
        QFETCH(QString, err);
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // Giving files to root and switching to another user both need root, and the switch is
        // made by setpriv.
        if (::geteuid() != 0 || setpriv.isEmpty())
            QSKIP("running the tool as another user needs root and setpriv");

        // QTemporaryDir makes a folder that only its owner may enter. It is opened to others here,
        // so that the folder inside it is the one place where the user can be stopped.
        QTemporaryDir base;
        QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
        const QString folder = base.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkdir(folder));
        const QString hivePath = folder + QStringLiteral("/registry.db");
        {
            // The block closes the hive before the modes of its files are set, so nothing the test
            // still holds open can change them or add a file.
            Registry registry(hivePath);
            QVERIFY(registry.setValue(kBlockLpKey, QStringLiteral("22"), QStringLiteral("1")));
        }
        // Goes over every file in the folder, so that files the database may have left beside the
        // hive get the same mode as the hive.
        for (const QString& file : QDir(folder).entryList(QDir::Files))
            QVERIFY(::chmod(QFile::encodeName(folder + QLatin1Char('/') + file).constData(),
                            mode_t(hiveMode)) == 0);
        const struct group* owners = ::getgrnam(folderGroup.toLocal8Bit().constData());
        // getgrnam gives null when the system has no such group, and the next line reads through
        // the pointer.
        QVERIFY(owners);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 0, owners->gr_gid) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
        const QByteArray before = fileDigest(hivePath);

        QProcess tool;
        // The tool is started by setpriv as nobody with no extra groups. setpriv replaces itself
        // with the program it starts, so the exit code and the error text read below are the
        // tool's own.
        tool.start(setpriv, QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                        toolPath(), "--hive", hivePath} + command);
        QVERIFY(tool.waitForFinished(30000));
        const QByteArray error = tool.readAllStandardError();
        QCOMPARE(tool.exitCode(), 2);
        err.replace(QStringLiteral("{folder}"), folder).replace(QStringLiteral("{hive}"), hivePath);
        // Rows hold the start of the message. Whatever follows, the line count below keeps it to a
        // single line.
        QVERIFY2(error.startsWith("varnhold-reg: " + err.toUtf8()), error.constData());
        QCOMPARE(error.count('\n'), 1);
        // The digest is read as root, so the modes do not hinder it.
        QCOMPARE(fileDigest(hivePath), before);
    }

    // Under the block ip key an IPv6 address is named as the firewall names the connection.
    void ipv6AddressNamesAreCanonical()
    {
        const QString key = kBlockIpKey;
        // The address is typed with capital letters and a written-out zero group, and must be
        // stored in lower case and in its shortest form.
        QCOMPARE(runTool(onHive() + QStringList{"set", key, "2001:DB8:2:0::7", "1"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"list", key}).out,
                 QByteArray("2001:db8:2::7\t1\n"));
        // The same address with all its groups written out. get has to bring it to the stored form
        // before it looks.
        ToolRun run = runTool(onHive() + QStringList{"get", key, "2001:db8:2:0:0:0:0:7"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("1\n"));
        // A port is named without leading zeros, as the firewall names a connection's.
        QCOMPARE(runTool(onHive() + QStringList{"set", kBlockRpKey, "0080", "1"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"list", kBlockRpKey}).out, QByteArray("80\t1\n"));

        // A delete in any form removes the rule, and a value stored under the typed form.
        {
            Registry registry(hive());
            // Written through Registry and not through the tool, so the name is kept in capitals.
            // The hive now holds two names for one address, and a single delete has to remove
            // both; otherwise one of them would show in the list below.
            QVERIFY(registry.setValue(key, QStringLiteral("2001:DB8:2::7"), QStringLiteral("0")));
        }
        QCOMPARE(runTool(onHive() + QStringList{"delete", key, "2001:DB8:2::7"}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"list", key}).out, QByteArray());
    }

    // A program rule names the real file of an executable by its absolute path: set stores it
    // without repeated slashes or "." parts, and refuses what the firewall would never match.
    void programRuleNames_data()
    {
        // For a refused name the stored column holds a part of the error message instead, which
        // the test tells by the status.
        QTest::addColumn<QString>("name"); // {dir}: a folder of the test's, links resolved
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("stored"); // or a part of standard error

        // The test makes no file at this path, so a rule has to be accepted without one.
        QTest::newRow("absolute path") << "/opt/mail/bin/mailer" << 0 << "/opt/mail/bin/mailer";
        // The doubled slashes, the "." part and the slash at the end are dropped, which leaves the
        // same name as in the row above.
        QTest::newRow("repeated slashes and dots")
            << "//opt/./mail//bin/mailer/" << 0 << "/opt/mail/bin/mailer";
        QTest::newRow("spaces, quotes, =, backslashes, non-ASCII")
            << "/opt/my app/q'uo\"te=\\x/caf\u00e9 \u4e2d" << 0
            << "/opt/my app/q'uo\"te=\\x/caf\u00e9 \u4e2d";
        QTest::newRow("a real file here") << "{dir}/real/tool" << 0 << "{dir}/real/tool";
        const QString path =
            QStringLiteral("names a program by the absolute path of its executable");
        QTest::newRow("relative path") << "bin/mailer" << 2 << path;
        // A ".." part is refused and not worked out: where it leads depends on any links before
        // it.
        QTest::newRow("a .. part") << "/opt/../usr/bin/mailer" << 2 << path;
        // Once the repeated slashes are dropped no name is left, so there is no program to point
        // at.
        QTest::newRow("the root alone") << "//" << 2 << path;
        QTest::newRow("a control character") << "/opt/a\tb" << 2 << path;
        // U+202E turns the direction of the text after it, so the rule would be shown differently
        // from how it is stored. The escape takes exactly four digits; "cd" is ordinary text.
        QTest::newRow("a format character") << "/opt/ab\u202Ecd" << 2 << path;
        // U+FFFD is what decoding puts in place of bytes that are not valid text, so it does not
        // tell which bytes the file name really has.
        QTest::newRow("U+FFFD") << "/opt/t\uFFFDol" << 2 << path;
        QTest::newRow("a symbolic link")
            << "{dir}/link" << 2 << "{dir}/link leads through a symbolic link to {dir}/real/tool,";
        QTest::newRow("through a linked folder")
            << "{dir}/linked/tool" << 2
            << "{dir}/linked/tool leads through a symbolic link to {dir}/real/tool,";
        // link2 leads to link and that to real/tool. The message must name the real file at the
        // end and not the link in between, since only that path would be accepted.
        QTest::newRow("a link to a link")
            << "{dir}/link2" << 2
            << "{dir}/link2 leads through a symbolic link to {dir}/real/tool,";
        QTest::newRow("a link that leads nowhere")
            << "{dir}/dangling" << 2 << "{dir}/dangling is a symbolic link that leads to no file";
    }

    void programRuleNames()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QString, stored);
        // The temporary folder may itself lie behind a link. With that path in {dir}, even the row
        // for a real file would be refused as leading through a link.
        const QString dir = QFileInfo(dir_.path()).canonicalFilePath();
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/real")));
        QFile tool(dir + QStringLiteral("/real/tool"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.close();
        // The targets are relative, so they are found from the folder the link stands in.
        // "dangling" points at a name that is not made.
        for (const auto& [link, target] :
             {std::pair{"link", "real/tool"}, std::pair{"linked", "real"},
              std::pair{"link2", "link"}, std::pair{"dangling", "real/gone"}}) {
            const QString at = dir + QLatin1Char('/') + QLatin1String(link);
            // init leaves "linked" and "dangling" from the row before, and QFile::link fails where
            // something already exists, so a link that is there is kept.
            QVERIFY(QFileInfo(at).isSymLink() || QFile::link(QLatin1String(target), at));
        }
        name.replace(QStringLiteral("{dir}"), dir);
        stored.replace(QStringLiteral("{dir}"), dir);

        const ToolRun run = runTool(onHive() + QStringList{"set", kBlockAppKey, name, "1"});
        QVERIFY2(run.exitCode == status, run.err.constData());
        if (status != 0) {
            QVERIFY2(run.err.contains(stored.toUtf8()), run.err.constData());
            // The refused rule must not have been stored in any form.
            QCOMPARE(runTool(onHive() + QStringList{"list", kBlockAppKey}).out, QByteArray());
            // An import refuses it as set does, naming its line.
            const QByteArray text = "varnhold-reg 1\nkey\t" + kBlockAppKey.toUtf8() + "\nvalue\t" +
                                    escapeRegistryText(name) + "\t1\n";
            // escapeRegistryText keeps a name with a tab in one field, so the refusal comes from
            // the rule and not from a broken line. The value is the third line, after the header
            // and the key, and input from "-" is called <stdin> in messages.
            const ToolRun imported = runTool(onHive() + QStringList{"import", "-"}, text);
            QCOMPARE(imported.exitCode, 2);
            QVERIFY2(imported.err.contains("<stdin>:3: a rule under " + kBlockAppKey.toUtf8()),
                     imported.err.constData());
            return;
        }
        // list writes names escaped, so the expected name has to go through the same function.
        QCOMPARE(runTool(onHive() + QStringList{"list", kBlockAppKey}).out,
                 escapeRegistryText(stored) + "\t1\n");
        // get and delete take the name in the form set was given it.
        QCOMPARE(runTool(onHive() + QStringList{"get", kBlockAppKey, name}).out, QByteArray("1\n"));
        QCOMPARE(runTool(onHive() + QStringList{"delete", kBlockAppKey, name}).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"list", kBlockAppKey}).out, QByteArray());
    }

    void exportThenImportGivesTheSameHive()
    {
        const std::vector<HiveKey> keys = awkwardHive();
        const QString source = dir_.filePath(QStringLiteral("source.db"));
        {
            // The hive is filled directly through Registry, so the awkward texts get into it
            // without passing through the text format that is being tested.
            Registry registry(source);
            QVERIFY2(registry.importKeys(keys),
                     qPrintable(describeHiveProblem(registry.problem())));
        }
        const ToolRun exported = runTool(onHive(source) + QStringList{"export"});
        QCOMPARE(exported.exitCode, 0);
        // One line per key and per value, whatever the texts hold.
        qsizetype expectedLines = 1;
        // The count starts at 1 for the header line, and a key with two values adds three lines.
        // It is taken from the hive itself, so it covers any key the hive holds beyond the ones
        // handed to it.
        for (const HiveKey& key : Registry(source).exportKeys().data)
            expectedLines += 1 + qsizetype(key.values.size());
        // A newline or tab left unescaped would not be lost quietly: each raw newline in a name, a
        // path or data would raise this count.
        QCOMPARE(exported.out.count('\n'), expectedLines);

        const QString file = dir_.filePath(QStringLiteral("export.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(exported.out);
        out.close();

        // The same bytes go in once as a file and once through standard input, each into a hive
        // that import has to make first.
        const QString viaFile = dir_.filePath(QStringLiteral("file.db"));
        QCOMPARE(runTool(onHive(viaFile) + QStringList{"import", file}).exitCode, 0);
        const QString viaStdin = dir_.filePath(QStringLiteral("stdin.db"));
        QCOMPARE(runTool(onHive(viaStdin) + QStringList{"import", "-"}, exported.out).exitCode, 0);

        Registry original(source);
        const std::vector<HiveKey> expected = original.exportKeys().data;
        QCOMPARE(Registry(viaFile).exportKeys().data, expected);
        QCOMPARE(Registry(viaStdin).exportKeys().data, expected);
        // Exporting the copy gives the same bytes again, so two exports can be compared directly,
        // as other tests here do.
        QCOMPARE(runTool(onHive(viaFile) + QStringList{"export"}).out, exported.out);
    }

    // Calls the formatter and the parser directly, without a hive or a process, so a failure here
    // lies in the text format itself.
    void textFormatRoundTrips()
    {
        std::vector<HiveKey> keys = awkwardHive();
        // Every character below 128 and a few beyond, as names and as data.
        HiveKey every{QStringLiteral("Every"), {}};
        // The character stands first in the name and last in the data, the two places where it is
        // most easily lost: 32 gives the name " x" and the data "y ".
        for (char16_t c = 0; c < 128; ++c)
            every.values.emplace_back(QString(QChar(c)) + QStringLiteral("x"),
                                      QStringLiteral("y") + QChar(c));
        // Single characters that are their own name and data. The parser has to pass U+FFFD
        // through, since refusing it in a program path is a rule about values and not about the
        // format.
        for (char16_t c : {0x80, 0x9f, 0xa0, 0x2028, 0xfeff, 0xfffd})
            every.values.emplace_back(QString(QChar(c)), QString(QChar(c)));
        keys.push_back(every);
        const QByteArray text = formatRegistryText(keys);
        const RegistryTextResult parsed = parseRegistryText(text);
        QVERIFY(parsed.ok());
        QCOMPARE(parsed.keys, keys);

        // Written by hand: CRLF line ends, a byte order mark, comments, blank lines.
        const RegistryTextResult edited = parseRegistryText(
            "\xEF\xBB\xBFvarnhold-reg 1\r\n# comment\r\n\r\nkey\tA\\B\r\nvalue\tn\t1%0D\r\n");
        QVERIFY(edited.ok());
        // The CR that ends each line is dropped, while the one written as %0D stays in the data.
        // The comment and the blank lines leave no trace in the keys.
        QCOMPARE(edited.keys,
                 (std::vector<HiveKey>{
                     {QStringLiteral("A\\B"), {{QStringLiteral("n"), QStringLiteral("1\r")}}}}));
    }

    void malformedImportImportsNothing_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        const QByteArray head = "varnhold-reg 1\nkey\tA\nvalue\tgood\t1\n";
        QTest::newRow("empty file") << QByteArray() << 1;
        QTest::newRow("no header") << QByteArray("key\tA\n") << 1;
        QTest::newRow("newer format") << QByteArray("varnhold-reg 2\n") << 1;
        QTest::newRow("value before any key") << QByteArray("varnhold-reg 1\nvalue\tn\td\n") << 2;
        QTest::newRow("unknown line") << head + "val\tn\td\n" << 4;
        QTest::newRow("missing data") << head + "value\tn\n" << 4;
        QTest::newRow("extra field") << head + "value\tn\td\te\n" << 4;
        QTest::newRow("bad escape") << head + "value\tn\t%4\n" << 4;
        QTest::newRow("bad hex") << head + "value\tn%zz\td\n" << 4;
        // The byte C3 opens a two-byte character and needs a second byte from 80 to BF; 28 is not
        // one.
        QTest::newRow("invalid UTF-8") << head + "value\tn\t\xC3\x28\n" << 4;
        // The escapes are well formed, but the bytes ED A0 80 would encode the surrogate U+D800,
        // which UTF-8 does not allow. The check therefore has to come after the escapes are
        // undone.
        QTest::newRow("escaped invalid UTF-8") << head + "value\t%ED%A0%80\td\n" << 4;
        QTest::newRow("bad key path") << head + "key\tA\\\\B\n" << 4;
        QTest::newRow("empty key path") << head + "key\t\n" << 4;
        // A last line without a newline still counts as a line and must not be skipped.
        QTest::newRow("error on the last line, no newline") << head + "value\tx" << 4;
    }

    void malformedImportImportsNothing()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        const RegistryTextResult parsed = parseRegistryText(text);
        QCOMPARE(parsed.errors.size(), size_t(1));
        QCOMPARE(parsed.errors.front().line, line);
        // The correct lines before the error are dropped too, so a caller cannot import half a
        // file by mistake.
        QVERIFY(parsed.keys.empty());

        // Uses the same key as the test file. If the import stored its good value, that value
        // would appear beside "before" in the second export.
        QCOMPARE(runTool(onHive() + QStringList{"set", "A", "before", "1"}).exitCode, 0);
        const QByteArray before = runTool(onHive() + QStringList{"export"}).out;
        const QString file = dir_.filePath(QStringLiteral("bad.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();

        const ToolRun run = runTool(onHive() + QStringList{"import", file});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("%1:%2:").arg(file).arg(line).toUtf8()),
                 run.err.constData());
        QCOMPARE(runTool(onHive() + QStringList{"export"}).out, before);
    }

    // An import takes a value only as set would, in the form set stores; a file with any value
    // set would refuse is refused whole, every wrong line named.
    void importChecksValuesAsSetDoes()
    {
        const QString rules = kBlockIpKey;
        // Holds each kind of value that set rewrites or checks: an address, a port with a leading
        // zero and two options. The last key is not the firewall's, so its "08080" and "yes" must
        // stay as they are.
        const QByteArray good = "varnhold-reg 1\n"
                                "key\t" + rules.toUtf8() + "\n"
                                "value\t2001:DB8:2:0::7\t1\n"
                                "key\t" + kBlockRpKey.toUtf8() + "\n"
                                "value\t08080\t0\n"
                                "key\t" + kOptionsKey.toUtf8() + "\n"
                                "value\tseclvl\t3\n"
                                "value\tWindowGeometry\tany text\n"
                                "key\tOther\\Key\n"
                                "value\t08080\tyes\n";
        QCOMPARE(runTool(onHive() + QStringList{"import", "-"}, good).exitCode, 0);
        QCOMPARE(runTool(onHive() + QStringList{"list", rules}).out, QByteArray("2001:db8:2::7\t1\n"));
        QCOMPARE(runTool(onHive() + QStringList{"list", kBlockRpKey}).out, QByteArray("8080\t0\n"));
        QCOMPARE(runTool(onHive() + QStringList{"list", "Other\\Key"}).out,
                 QByteArray("08080\tyes\n"));

        const QByteArray before = runTool(onHive() + QStringList{"export"}).out;
        const QByteArray bad = "varnhold-reg 1\n"
                               "key\t" + rules.toUtf8() + "\n"
                               "value\t203.0.113.07\t1\n"           // 3
                               "value\t203.0.113.9\t1\n"
                               "value\t203.0.113.8\tyes\n"          // 5
                               "key\t" + kBlockLpKey.toUtf8() + "\n"
                               "value\t139\t1\n"
                               "value\t70000\t1\n"                  // 8
                               "key\t" + kOptionsKey.toUtf8() + "\n"
                               "value\tseclvl\t7\n"                 // 10
                               "value\tsubnet\t1\n"
                               "value\tsecurity\t1\n"               // 12
                               "value\twarnsys\t%4\n";              // 13
        const QString file = dir_.filePath(QStringLiteral("bad.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bad);
        out.close();
        const ToolRun run = runTool(onHive() + QStringList{"import", file});
        QCOMPARE(run.exitCode, 2);
        const QList<QByteArray> lines = run.err.trimmed().split('\n');
        const QStringList expected = {
            "3: a rule under " + rules + " names an IPv4 or IPv6 address, not \"203.0.113.07\"",
            "5: the data of a rule is 1 (block) or 0 (allow), not \"yes\"",
            "8: a rule under " + kBlockLpKey + " names a port from 1 to 65535, not \"70000\"",
            "10: the option seclvl is 1 (High), 2 (Medium) or 3 (Low Security), not \"7\"",
            "12: no such option: \"security\"",
            "13: \"%\" must be followed by two hex digits",
        };
        // One line for each of the six mistakes and one for the closing summary.
        QCOMPARE(lines.size(), expected.size() + 1);
        // Just the start is compared because a message can go on, as the one for an unknown option
        // does with the names of the options.
        for (qsizetype i = 0; i < expected.size(); ++i)
            QVERIFY2(lines[i].startsWith(("varnhold-reg: " + file + ":" + expected[i]).toUtf8()),
                     lines[i].constData());
        QCOMPARE(lines.last(), QByteArray("varnhold-reg: nothing was imported (6 lines are wrong)"));
        QCOMPARE(runTool(onHive() + QStringList{"export"}).out, before);
    }

    void badUsageExitsTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("set without data") << QStringList{"set", "A", "n"};
        QTest::newRow("get with too much") << QStringList{"get", "A", "n", "x"};
        QTest::newRow("export with an argument") << QStringList{"export", "x"};
        QTest::newRow("import without a file") << QStringList{"import"};
        QTest::newRow("hive without a path") << QStringList{"--hive"};
        QTest::newRow("unknown option") << QStringList{"--verbose", "list", "A"};
    }

    void badUsageExitsTwo()
    {
        // The row with "--hive" alone is run as it stands, because the missing path is its
        // mistake. The others get the test's hive in front.
        QFETCH(QStringList, arguments);
        // The tool must not touch the hive beside it: give it one that would show it.
        const ToolRun run = runTool(
            arguments.startsWith(QStringLiteral("--hive")) ? arguments : onHive() + arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("Usage: varnhold-reg"), run.err.constData());
        QVERIFY(run.err.contains("--hive PATH"));
        QVERIFY(run.out.isEmpty());
        // Mistakes in the arguments have to be found before the hive is opened, since even a set,
        // which would make the file, must leave none here.
        QVERIFY(!QFile::exists(hive()));
    }

    void damagedHiveIsLeftAlone_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("set") << QStringList{"set", "A", "n", "d"};
        QTest::newRow("get") << QStringList{"get", "A", "n"};
        QTest::newRow("delete") << QStringList{"delete", "A", "n"};
        QTest::newRow("list") << QStringList{"list", "A"};
        QTest::newRow("export") << QStringList{"export"};
        QTest::newRow("import") << QStringList{"import", "-"};
    }

    void damagedHiveIsLeftAlone()
    {
        QFETCH(QStringList, arguments);
        {
            // The opening text is 16 bytes long with its closing NUL, so its length is given to
            // keep that byte. The block closes the file before the digest is taken.
            QFile file(hive());
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Starts like a database, then nonsense.
            file.write(QByteArray("SQLite format 3\0", 16) + QByteArray(8000, '\x5a'));
        }
        const QByteArray before = fileDigest(hive());
        // The input is a correct import text, so an import can fail here only because of the hive.
        // The other commands get it too and have no use for it.
        const ToolRun run = runTool(onHive() + arguments, "varnhold-reg 1\nkey\tA\nvalue\tn\td\n");
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("damaged"), run.err.constData());
        QVERIFY(run.err.contains(hive().toUtf8()));
        // The damaged file must be neither repaired nor replaced, so that whatever can still be
        // read from it is kept.
        QCOMPARE(fileDigest(hive()), before);
    }

    // Several processes that find no hive make it at once and all their writes land.
    void concurrentFirstWritersAllLand()
    {
        // A QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> tools;
        // start returns without waiting for the program to end, so the eight runs overlap and
        // several can find that there is no hive yet.
        for (int i = 0; i < 8; ++i) {
            tools.push_back(std::make_unique<QProcess>());
            tools.back()->start(toolPath(), onHive() + QStringList{"set", "K\\Sub",
                                                                   QStringLiteral("n%1").arg(i),
                                                                   QString::number(i)});
        }
        // Waiting for one process does not hold up the others, so the order of waiting does not
        // matter.
        for (auto& tool : tools) {
            QVERIFY(tool->waitForFinished(30000));
            QCOMPARE(tool->exitCode(), 0);
        }
        Registry registry(hive());
        QCOMPARE(registry.state(), Registry::State::Persistent);
        // If two processes each made a hive and one file took the place of the other, the values
        // in the first would be gone. The count shows such a loss, and the loop below also checks
        // that each name kept its own data.
        QCOMPARE(registry.values(QStringLiteral("K\\Sub")).data.size(), size_t(8));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(registry.value(QStringLiteral("K\\Sub"), QStringLiteral("n%1").arg(i)).data,
                     QString::number(i));
        // No half-made file is left beside the hive.
        QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).filter(".new-").size(), 0);
    }

    // A process killed in the middle of an import leaves the hive with all of it or none.
    void killedImportLeavesAllOrNothing()
    {
        // Stored before the imports, so it must be there after each of the kills.
        QCOMPARE(runTool(onHive() + QStringList{"set", "A", "before", "1"}).exitCode, 0);
        HiveKey big{QStringLiteral("Big"), {}};
        // The large number of values makes the import take long enough for a kill to fall into it.
        for (int i = 0; i < 200000; ++i)
            big.values.emplace_back(QStringLiteral("name %1").arg(i), QStringLiteral("1"));
        const QString file = dir_.filePath(QStringLiteral("big.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(formatRegistryText({big}));
        out.close();

        // The delays aim at different moments of the import. How fast the machine is decides where
        // each kill falls, so the checks accept both outcomes.
        for (int delay : {150, 400, 800}) {
            QProcess tool;
            tool.start(toolPath(), onHive() + QStringList{"import", file});
            // The delay is to be counted from the moment the tool runs, not from the request to
            // start it.
            QVERIFY(tool.waitForStarted());
            QTest::qWait(delay);
            // On Unix this sends SIGKILL, which the tool cannot catch, so it has no chance to tidy
            // up or to undo its work.
            tool.kill();
            // The hive is opened only once the process is gone, so no lock of its is left in the
            // way.
            tool.waitForFinished();

            Registry registry(hive());
            QCOMPARE(registry.state(), Registry::State::Persistent);
            QCOMPARE(registry.value(QStringLiteral("A"), QStringLiteral("before")).data,
                     QStringLiteral("1"));
            // The rounds share one hive. When an import has got through in one round, its values
            // are still there in the next, and a later kill must leave them complete.
            const auto values = registry.values(QStringLiteral("Big")).data;
            QVERIFY2(values.empty() || values.size() == big.values.size(),
                     qPrintable(QString::number(values.size())));
            // A new write shows that the hive can still be changed after the kill and not just
            // read.
            QVERIFY(registry.setValue(QStringLiteral("A"), QStringLiteral("after"),
                                      QString::number(delay)));
        }
    }
};

// Sets up a QCoreApplication, which gives QProcess and qWait the event handling they rely on, and
// needs no display.
QTEST_GUILESS_MAIN(TestVarnholdReg)
#include "test_varnholdreg.moc"
