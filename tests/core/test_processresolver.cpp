// The socket-to-process resolver over a small process folder of the test's own, laid out as the
// kernel's is: <pid>/fd/<n> links naming "socket:[inode]" or a file, and <pid>/exe.
#include "core/ProcessResolver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

using namespace varnhold;

namespace {

constexpr uint32_t kNobody = 65534;

QString userName(uint32_t uid)
{
    const passwd* entry = getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

TcpRow socketRow(uint64_t inode, uint32_t uid = geteuid())
{
    TcpRow row;
    row.state = 5;
    row.inode = inode;
    row.uid = uid;
    return row;
}

// A process folder. A process is "<pid>|<exe>|<links>": exe "-" for none (the process ended),
// links comma-separated for descriptors 3, 4, ..., "-" for no fd folder at all, and a leading
// "!" for an fd folder closed to the reader.
class FakeProc {
public:
    FakeProc()
    {
        // Open to everyone, as /proc is, so a reader of lowered rights gets as far as it should.
        QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFile::ReadOther |
                                               QFile::ExeOther | QFile::ReadGroup |
                                               QFile::ExeGroup);
    }
    ~FakeProc()
    {
        // Closed folders must open again to be removed.
        for (const QString& pid : QDir(dir_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QFile::setPermissions(dir_.filePath(pid + QStringLiteral("/fd")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return dir_.path(); }

    bool add(const QString& entry)
    {
        const QStringList parts = entry.split(QLatin1Char('|'));
        if (parts.size() != 3)
            return false;
        const QString base = dir_.filePath(parts[0]);
        remove(parts[0]);
        if (!QDir().mkpath(base))
            return false;
        if (parts[1] != QLatin1String("-") && !QFile::link(parts[1], base + QStringLiteral("/exe")))
            return false;
        QString links = parts[2];
        if (links == QLatin1String("-"))
            return true;
        const bool closed = links.startsWith(QLatin1Char('!'));
        if (closed)
            links.remove(0, 1);
        const QString fd = base + QStringLiteral("/fd");
        if (!QDir().mkpath(fd))
            return false;
        int number = 3;
        for (const QString& target : links.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!QFile::link(target, fd + QLatin1Char('/') + QString::number(number++)))
                return false;
        return !closed || QFile::setPermissions(fd, {});
    }
    // Points descriptor `fd` of a process at `target`, the process and its folders staying.
    bool relink(const QString& pid, int fd, const QString& target)
    {
        const QString link = dir_.filePath(pid + QStringLiteral("/fd/") + QString::number(fd));
        QFile::remove(link);
        return QFile::link(target, link);
    }
    void remove(const QString& pid)
    {
        QFile::setPermissions(dir_.filePath(pid + QStringLiteral("/fd")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(dir_.filePath(pid)).removeRecursively();
    }

private:
    QTemporaryDir dir_;
};

// Root reads every folder whatever its mode: while it lives, the calling thread reads files
// as nobody, as the program run by a desktop user would.
class AsNobody {
public:
    AsNobody() : lowered_(geteuid() == 0)
    {
        if (lowered_)
            setfsuid(kNobody);
    }
    ~AsNobody()
    {
        if (lowered_)
            setfsuid(0);
    }

private:
    bool lowered_;
};

} // namespace

class TestProcessResolver : public QObject {
    Q_OBJECT
private slots:
    void owner_data();
    void owner();
    void looksOnlyAtNewSockets();
    void freedDescriptorIsReadFirst();
    void ruleNamesOnlyTheExactFile();
    void anotherMountNamespaceNamesOnlyTheFileItRuns();
};

void TestProcessResolver::owner_data()
{
    QTest::addColumn<QStringList>("processes");
    QTest::addColumn<quint64>("inode");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("line");

    const uint self = geteuid();
    const QString me = userName(self);
    const QString firefox =
        QStringLiteral("4242|/usr/bin/firefox-esr|/home/alice/notes,pipe:[77],socket:[1001]");

    QTest::newRow("own process")
        << QStringList{firefox, QStringLiteral("4300|/usr/bin/bash|/dev/pts/0,socket:[1002]")}
        << quint64(1001) << self << "firefox-esr"
        << "/usr/bin/firefox-esr" << QStringLiteral("firefox-esr (4242, %1)").arg(me);
    QTest::newRow("deleted executable")
        << QStringList{QStringLiteral("4242|/opt/mail/bin/mailer (deleted)|socket:[1001]")}
        << quint64(1001) << self << "mailer"
        << "/opt/mail/bin/mailer" << QStringLiteral("mailer (4242, %1)").arg(me);
    QTest::newRow("another user's process, closed to us")
        << QStringList{QStringLiteral("500|/usr/sbin/sshd|!socket:[2002]"), firefox}
        << quint64(2002) << uint(kNobody) << "?"
        << "" << QStringLiteral("unknown program (user %1)").arg(userName(kNobody));
    // Not found while a process was closed to us: that one may hold it.
    QTest::newRow("not found, one process closed")
        << QStringList{QStringLiteral("500|/usr/sbin/sshd|!pipe:[1]"), firefox} << quint64(2002)
        << self << "?"
        << "" << QStringLiteral("unknown program (user %1)").arg(me);
    QTest::newRow("not found, every process open")
        << QStringList{firefox} << quint64(2002) << self << "\u2013"
        << ""
        << "no program";
    QTest::newRow("process ended between listing and reading")
        << QStringList{QStringLiteral("600|-|-")} << quint64(3003) << self << "\u2013"
        << ""
        << "no program";
    QTest::newRow("ended after its descriptors were read; another holds the socket too")
        << QStringList{QStringLiteral("700|-|socket:[3003]"),
                       QStringLiteral("650|/usr/bin/python3.11|socket:[3003]")}
        << quint64(3003) << self << "python3.11"
        << "/usr/bin/python3.11" << QStringLiteral("python3.11 (650, %1)").arg(me);
    QTest::newRow("control characters in the name")
        << QStringList{QStringLiteral("4242|/tmp/ev\nil\u202Egpj|socket:[1001]")} << quint64(1001)
        << self << "ev\uFFFDil\uFFFDgpj"
        << "/tmp/ev\uFFFDil\uFFFDgpj" << QStringLiteral("ev\uFFFDil\uFFFDgpj (4242, %1)").arg(me);
    QTest::newRow("socket without inode (time wait)")
        << QStringList{firefox} << quint64(0) << self << "\u2013"
        << ""
        << "no program";
}

void TestProcessResolver::owner()
{
    QFETCH(QStringList, processes);
    QFETCH(quint64, inode);
    QFETCH(uint, uid);
    QFETCH(QString, program);
    QFETCH(QString, path);
    QFETCH(QString, line);

    FakeProc proc;
    for (const QString& process : processes)
        QVERIFY2(proc.add(process), qPrintable(process));
    ProcessResolver resolver(proc.path());
    const std::vector<TcpRow> rows{socketRow(inode, uid)};
    {
        AsNobody reader;
        resolver.update(rows);
    }
    const SocketOwner found = resolver.owner(rows.front());
    QCOMPARE(found.programText(), program);
    QCOMPARE(found.path, path);
    QCOMPARE(found.alertLine(), line);
    // A rule names the program exactly as the kernel gave it, or not at all.
    QCOMPARE(found.rulePath, path.contains(QChar::ReplacementCharacter) ? QString() : path);
    QCOMPARE(resolver.rulePath(rows.front()), found.rulePath);
    if (found.kind == SocketOwner::Kind::Process)
        QVERIFY(found.details().contains(QStringLiteral("pid %1").arg(found.pid)));
}

void TestProcessResolver::looksOnlyAtNewSockets()
{
    FakeProc proc;
    QVERIFY(proc.add(
        QStringLiteral("4242|/usr/bin/firefox-esr|socket:[1001],socket:[1002],/home/alice/notes")));
    QVERIFY(proc.add(QStringLiteral("4300|/usr/bin/bash|/dev/pts/0")));
    ProcessResolver resolver(proc.path());
    const TcpRow first = socketRow(1001);
    const TcpRow second = socketRow(1002);
    const TcpRow timeWait = socketRow(0, 0);

    resolver.update({first, second, timeWait});
    QCOMPARE(resolver.scans(), 1u);

    // A new socket on a descriptor number that held a file at the last look, and one on a new
    // number, of processes that closed no socket in between.
    QVERIFY(proc.relink(QStringLiteral("4242"), 5, QStringLiteral("socket:[1003]")));
    QVERIFY(proc.relink(QStringLiteral("4300"), 4, QStringLiteral("socket:[1004]")));
    resolver.update({first, second, socketRow(1003), socketRow(1004)});
    QCOMPARE(resolver.scans(), 2u);
    QCOMPARE(resolver.owner(socketRow(1003)).program, QStringLiteral("firefox-esr"));
    QCOMPARE(resolver.owner(socketRow(1004)).program, QStringLiteral("bash"));
    resolver.update({first, second, timeWait});
    QCOMPARE(resolver.owner(second).alertLine(),
             QStringLiteral("firefox-esr (4242, %1)").arg(userName(geteuid())));

    // Known sockets cost no look at the process folder, even when their process is gone.
    proc.remove(QStringLiteral("4242"));
    const quint64 links = resolver.linksRead();
    resolver.update({second, first, timeWait});
    resolver.update({second});
    QCOMPARE(resolver.scans(), 2u);
    QCOMPARE(resolver.linksRead(), links);
    QCOMPARE(resolver.owner(second).program, QStringLiteral("firefox-esr"));
    QCOMPARE(resolver.size(), size_t(1)); // the socket that went is forgotten

    // The pid is reused by another program, which holds a new socket, and a socket whose
    // inode number the first process's gone socket had: both are this program's.
    QVERIFY(proc.add(QStringLiteral("4242|/usr/bin/curl|socket:[1005],socket:[1001]")));
    resolver.update({second, socketRow(1005), first});
    QCOMPARE(resolver.scans(), 3u);
    QCOMPARE(resolver.owner(socketRow(1005)).alertLine(),
             QStringLiteral("curl (4242, %1)").arg(userName(geteuid())));
    QCOMPARE(resolver.owner(first).program, QStringLiteral("curl"));
    // Found before: it keeps its owner, with no new look.
    QCOMPARE(resolver.owner(second).program, QStringLiteral("firefox-esr"));
}

// A process that closed a socket and opened a new one takes the lowest free descriptor, most
// likely the one it freed: that one alone is read, and the process folders are not walked. A new
// socket on another number is still found by the walk.
void TestProcessResolver::freedDescriptorIsReadFirst()
{
    FakeProc proc;
    QVERIFY(proc.add(
        QStringLiteral("4242|/usr/sbin/nginx|socket:[1001],socket:[1002],/var/log/access.log")));
    QVERIFY(proc.add(QStringLiteral("4300|/usr/bin/bash|/dev/pts/0")));
    ProcessResolver resolver(proc.path());
    resolver.update({socketRow(1001), socketRow(1002)});
    QCOMPARE(resolver.scans(), 1u);

    QVERIFY(proc.relink(QStringLiteral("4242"), 3, QStringLiteral("socket:[1003]")));
    const quint64 links = resolver.linksRead();
    resolver.update({socketRow(1003), socketRow(1002)});
    QCOMPARE(resolver.owner(socketRow(1003)).program, QStringLiteral("nginx"));
    QCOMPARE(resolver.scans(), 1u);
    QCOMPARE(resolver.linksRead(), links + 1);

    // The freed descriptor holds a file now; the new socket came on a new number.
    QVERIFY(proc.relink(QStringLiteral("4242"), 4, QStringLiteral("/var/log/error.log")));
    QVERIFY(proc.relink(QStringLiteral("4242"), 6, QStringLiteral("socket:[1004]")));
    resolver.update({socketRow(1003), socketRow(1004)});
    QCOMPARE(resolver.owner(socketRow(1004)).program, QStringLiteral("nginx"));
    QCOMPARE(resolver.scans(), 2u);
    // And the next socket on that freed number is not taken for the file it held.
    QVERIFY(proc.relink(QStringLiteral("4242"), 4, QStringLiteral("socket:[1005]")));
    resolver.update({socketRow(1003), socketRow(1004), socketRow(1005)});
    QCOMPARE(resolver.owner(socketRow(1005)).program, QStringLiteral("nginx"));
}

// The name a program rule matches: the path the kernel gives, byte for byte, or none. Bytes that
// are not UTF-8 and U+FFFD itself read alike, so neither program has a rule's name; a file whose
// own name ends in " (deleted)" keeps it.
void TestProcessResolver::ruleNamesOnlyTheExactFile()
{
    FakeProc proc;
    QTemporaryDir files;
    const QString named = files.filePath(QStringLiteral("tool (deleted)"));
    QFile file(named);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(proc.add(QStringLiteral("100|") + named + QStringLiteral("|socket:[1001]")));
    QVERIFY(proc.add(QStringLiteral("101|/opt/tool (deleted)|socket:[1002]")));
    QVERIFY(proc.add(QStringLiteral("102|/opt/t\uFFFDol|socket:[1003]")));
    QVERIFY(proc.add(QStringLiteral("103|-|socket:[1004]")));
    QVERIFY(::symlink("/opt/t\xffol", QFile::encodeName(proc.path() + "/103/exe").constData()) ==
            0);
    QVERIFY(proc.add(QStringLiteral("104|/opt/caf\u00e9 \"=\\x\u4e2d|socket:[1005]")));

    ProcessResolver resolver(proc.path());
    std::vector<TcpRow> rows;
    for (uint64_t inode = 1001; inode <= 1005; ++inode)
        rows.push_back(socketRow(inode));
    resolver.update(rows);
    const struct {
        QString path, rulePath;
    } expected[] = {
        {named, named},
        {QStringLiteral("/opt/tool"), QStringLiteral("/opt/tool")},
        {QStringLiteral("/opt/t\uFFFDol"), QString()},
        {QStringLiteral("/opt/t\uFFFDol"), QString()},
        {QStringLiteral("/opt/caf\u00e9 \"=\\x\u4e2d"),
         QStringLiteral("/opt/caf\u00e9 \"=\\x\u4e2d")},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const SocketOwner owner = resolver.owner(rows[i]);
        QCOMPARE(owner.kind, SocketOwner::Kind::Process);
        QCOMPARE(owner.path, expected[i].path);
        QCOMPARE(owner.rulePath, expected[i].rulePath);
    }
}

// A process of another mount namespace may have any file of its own at a path, a bind mount
// over /usr/bin/firefox for one: its path is a rule's name only when it is, here too, the file
// the process runs.
void TestProcessResolver::anotherMountNamespaceNamesOnlyTheFileItRuns()
{
    FakeProc proc;
    QTemporaryDir files;
    const QString real = files.filePath(QStringLiteral("real"));
    const QString link = files.filePath(QStringLiteral("link"));
    for (const QString& name :
         {files.filePath(QStringLiteral("ours")), files.filePath(QStringLiteral("theirs")), real}) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The file there at `link` is `real`, here a link: another file than the one it runs.
    QVERIFY(QFile::link(real, link));
    const auto inNamespace = [&](const QString& pid, const char* which) {
        return QDir().mkpath(proc.path() + QLatin1Char('/') + pid + QStringLiteral("/ns")) &&
               QFile::link(files.filePath(QLatin1String(which)),
                           proc.path() + QLatin1Char('/') + pid + QStringLiteral("/ns/mnt"));
    };
    QVERIFY(inNamespace(QStringLiteral("self"), "ours"));
    QVERIFY(proc.add(QStringLiteral("100|") + link + QStringLiteral("|socket:[1001]")));
    QVERIFY(inNamespace(QStringLiteral("100"), "ours"));
    QVERIFY(proc.add(QStringLiteral("101|") + link + QStringLiteral("|socket:[1002]")));
    QVERIFY(inNamespace(QStringLiteral("101"), "theirs"));
    QVERIFY(proc.add(QStringLiteral("102|") + real + QStringLiteral("|socket:[1003]")));
    QVERIFY(inNamespace(QStringLiteral("102"), "theirs"));
    // Its namespace not to be seen: taken as another.
    QVERIFY(proc.add(QStringLiteral("103|/opt/mail/bin/mailer|socket:[1004]")));

    ProcessResolver resolver(proc.path());
    std::vector<TcpRow> rows;
    for (uint64_t inode = 1001; inode <= 1004; ++inode)
        rows.push_back(socketRow(inode));
    resolver.update(rows);
    const QString expected[] = {link, QString(), real, QString()};
    for (size_t i = 0; i < rows.size(); ++i) {
        QCOMPARE(resolver.owner(rows[i]).kind, SocketOwner::Kind::Process);
        QCOMPARE(resolver.owner(rows[i]).rulePath, expected[i]);
    }
    QCOMPARE(resolver.owner(rows[1]).path, link);
}

QTEST_GUILESS_MAIN(TestProcessResolver)
#include "test_processresolver.moc"
