// The socket-to-process resolver over a small process folder of the test's own, laid out as the
// kernel's is: <pid>/fd/<n> links naming "socket:[inode]" or a file, and <pid>/exe.
#include "core/ProcessResolver.h"

#include "TestSupport.h"
#include "core/platform/TcpTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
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
    void newProcessIsReadFirstForOneSocket_data();
    void newProcessIsReadFirstForOneSocket();
    void ruleNamesOnlyTheExactFile();
    void anotherMountNamespaceNamesOnlyTheFileItRuns();
    void unknownSocketIsLookedForAgain();
    void processWhoseFirstThreadEndedIsReadThroughAnother();
    void programThroughTheLoaderIsNamedSo();
    void realChildThroughTheLoader();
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
// A connection waiting for its verdict most often comes from a command just started: between
// updates its socket is looked for first in the processes the last walk did not list, and of
// those only in the socket's user's, before any process seen already is read or the folders are
// walked. Where the kernel tells the last pid it gave out, the few pids since are looked up
// one by one in place of a listing; a thread's id leads to its process.
void TestProcessResolver::newProcessIsReadFirstForOneSocket_data()
{
    QTest::addColumn<bool>("lastPidTold");
    QTest::newRow("processes listed") << false;
    QTest::newRow("pids since the last walk looked up") << true;
}

void TestProcessResolver::newProcessIsReadFirstForOneSocket()
{
    QFETCH(bool, lastPidTold);
    test::ProcessFolder proc;
    const auto write = [&](const QString& name, const QByteArray& text) {
        QDir().mkpath(QFileInfo(proc.path() + QLatin1Char('/') + name).path());
        QFile file(proc.path() + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    std::vector<TcpRow> rows;
    for (int pid = 100; pid < 120; ++pid) {
        std::vector<uint64_t> inodes;
        for (uint64_t k = 0; k < 10; ++k)
            inodes.push_back(uint64_t(pid) * 10 + k);
        QVERIFY(proc.add(pid, QStringLiteral("/usr/sbin/nginx"), inodes));
        for (const uint64_t inode : inodes)
            rows.push_back(socketRow(inode));
    }
    if (lastPidTold)
        QVERIFY(write(QStringLiteral("sys/kernel/ns_last_pid"), "119\n"));
    ProcessResolver resolver(proc.path());
    resolver.update(rows);
    QCOMPARE(resolver.scans(), 1u);

    QVERIFY(proc.add(150, QStringLiteral("/usr/bin/curl"), {5000}));
    QVERIFY(write(QStringLiteral("150/status"), "Name:\tcurl\nTgid:\t150\nPid:\t150\n"));
    // Its second thread, the newest id: a folder of its own, with its process's descriptors.
    QVERIFY(write(QStringLiteral("161/status"), "Name:\tcurl\nTgid:\t150\nPid:\t161\n"));
    // A newer process of another user, with many sockets: root alone could read it.
    const bool root = geteuid() == 0;
    if (root) {
        std::vector<uint64_t> many;
        for (uint64_t k = 0; k < 50; ++k)
            many.push_back(6000 + k);
        QVERIFY(proc.add(160, QStringLiteral("/usr/bin/wget"), many));
        const QByteArray folder = QFile::encodeName(proc.path() + QStringLiteral("/160"));
        QCOMPARE(chown(folder.constData(), kNobody, kNobody), 0);
    }
    if (lastPidTold)
        QVERIFY(write(QStringLiteral("sys/kernel/ns_last_pid"), "161\n"));
    const quint64 links = resolver.linksRead();
    resolver.resolveSocket(socketRow(5000));
    QCOMPARE(resolver.owner(socketRow(5000)).program, QStringLiteral("curl"));
    QCOMPARE(resolver.owner(socketRow(5000)).pid, 150);
    QCOMPARE(resolver.scans(), 1u);
    QCOMPARE(resolver.linksRead(), links + 1);

    // The next update knows it, and walks for nothing else.
    rows.push_back(socketRow(5000));
    resolver.update(rows);
    QCOMPARE(resolver.scans(), 1u);
    QCOMPARE(resolver.linksRead(), links + 1);
    if (root) {
        // The other user's socket is found all the same.
        resolver.resolveSocket(socketRow(6049, kNobody));
        QCOMPARE(resolver.owner(socketRow(6049, kNobody)).program, QStringLiteral("wget"));
    }
}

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

// A socket no process held at its first look (passed in a message between processes, or held
// by one closed to us for a while) is looked for again, soon and then less and less often; once
// found it is known, and a resolver with nothing unknown reads nothing more.
void TestProcessResolver::unknownSocketIsLookedForAgain()
{
    FakeProc proc;
    QVERIFY(proc.add(QStringLiteral("4242|/usr/bin/curl|/home/alice/notes")));
    QVERIFY(proc.add(QStringLiteral("4300|/usr/bin/wget|!pipe:[5]")));
    ProcessResolver resolver(proc.path());
    const std::vector<TcpRow> rows{socketRow(1001), socketRow(1002), socketRow(1003, kNobody)};
    {
        AsNobody reader;
        resolver.update(rows);
    }
    QCOMPARE(resolver.owner(rows[0]).kind, SocketOwner::Kind::Hidden);
    QVERIFY(!resolver.foundLate());
    const quint64 scans = resolver.scans();

    // The socket arrives in a process that was open to us all along, the other in the one that
    // was closed and is open now; the next look finds both, and says so.
    QVERIFY(proc.relink(QStringLiteral("4242"), 4, QStringLiteral("socket:[1001]")));
    QVERIFY(proc.add(QStringLiteral("4300|/usr/bin/wget|pipe:[5],socket:[1002]")));
    {
        AsNobody reader;
        QVERIFY(resolver.retry());
    }
    QVERIFY(resolver.foundLate());
    QCOMPARE(resolver.scans(), scans + 1);
    QCOMPARE(resolver.owner(rows[0]).program, QStringLiteral("curl"));
    QCOMPARE(resolver.owner(rows[0]).rulePath, QStringLiteral("/usr/bin/curl"));
    QCOMPARE(resolver.owner(rows[1]).program, QStringLiteral("wget"));
    // Another user's socket is never looked for: its processes are closed to us.
    if (geteuid() != 0)
        QCOMPARE(resolver.owner(rows[2]).kind, SocketOwner::Kind::Hidden);

    // Nothing unknown (the other user's socket gone): looks cost nothing, in updates and
    // retries alike.
    const std::vector<TcpRow> known{rows[0], rows[1]};
    resolver.update(known);
    const quint64 links = resolver.linksRead();
    for (int i = 0; i < 200; ++i) {
        QVERIFY(!resolver.retry());
        resolver.update(known);
        QVERIFY(!resolver.foundLate());
    }
    QCOMPARE(resolver.scans(), scans + 1);
    QCOMPARE(resolver.linksRead(), links);

    // A socket that stays unknown (the kernel's own) is looked for after 1, 2, 4, ... looks,
    // then every kMaxRetryGap: 7 walks in its first 127 looks, 1 in each 64 after.
    const TcpRow kernels = socketRow(1004);
    std::vector<TcpRow> withKernels = known;
    withKernels.push_back(kernels);
    resolver.update(withKernels);
    const quint64 first = resolver.scans();
    for (int i = 1; i <= 127; ++i)
        QVERIFY(!resolver.retry());
    QCOMPARE(resolver.scans(), first + 7);
    for (int i = 0; i < 128; ++i)
        resolver.update(withKernels);
    QCOMPARE(resolver.scans(), first + 9);
    QCOMPARE(resolver.owner(kernels).kind, SocketOwner::Kind::None);
    // Gone, it is looked for no more.
    resolver.update(known);
    for (int i = 0; i < 130; ++i)
        QVERIFY(!resolver.retry());
    QCOMPARE(resolver.scans(), first + 9);
}

// When the first thread of a process ends while another goes on, its own folder lists no
// descriptor and names no executable: the other thread's folder names both.
void TestProcessResolver::processWhoseFirstThreadEndedIsReadThroughAnother()
{
    FakeProc proc;
    QVERIFY(proc.add(QStringLiteral("4242|-|")));
    const QString base = proc.path() + QStringLiteral("/4242/task/");
    QVERIFY(QDir().mkpath(base + QStringLiteral("4242")));
    QVERIFY(QDir().mkpath(base + QStringLiteral("4245/fd")));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/curl"), base + QStringLiteral("4245/exe")));
    QVERIFY(QFile::link(QStringLiteral("socket:[1001]"), base + QStringLiteral("4245/fd/3")));
    // A process of one thread with no descriptors, as a kernel thread is.
    QVERIFY(proc.add(QStringLiteral("2|-|")));
    QVERIFY(QDir().mkpath(proc.path() + QStringLiteral("/2/task/2")));

    ProcessResolver resolver(proc.path());
    resolver.update({socketRow(1001)});
    const SocketOwner owner = resolver.owner(socketRow(1001));
    QCOMPARE(owner.kind, SocketOwner::Kind::Process);
    QCOMPARE(owner.pid, qint64(4242));
    QCOMPARE(owner.rulePath, QStringLiteral("/usr/bin/curl"));

    // Its next socket is found there too, at first on the descriptor that is new.
    QVERIFY(QFile::link(QStringLiteral("socket:[1002]"), base + QStringLiteral("4245/fd/4")));
    resolver.update({socketRow(1001), socketRow(1002)});
    QCOMPARE(resolver.owner(socketRow(1002)).program, QStringLiteral("curl"));
}

namespace {

// The program loader this test was started by, as its executable names it.
QString ownLoader()
{
    QString found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<QString*>(out) =
                        QString::fromLocal8Bit(reinterpret_cast<const char*>(
                            info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
            }
            return 1; // the program comes first
        },
        &found);
    return found;
}

} // namespace

// A program started through the loader runs as the loader for the kernel: it is named "program
// through the loader", and neither its own rule nor the loader's is taken. A copy of the loader
// is a loader too; a program is not.
void TestProcessResolver::programThroughTheLoaderIsNamedSo()
{
    const QString loader = QFileInfo(ownLoader()).canonicalFilePath();
    if (loader.isEmpty())
        QSKIP("this test was not started through a program loader");
    QTemporaryDir files;
    const QString copy = files.filePath(QStringLiteral("ld.so"));
    QVERIFY(QFile::copy(loader, copy));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();

    FakeProc proc;
    QVERIFY(proc.add(QStringLiteral("100|%1|socket:[1001]").arg(loader)));
    QVERIFY(proc.add(QStringLiteral("101|%1|socket:[1002]").arg(copy)));
    QVERIFY(proc.add(QStringLiteral("102|%1|socket:[1003]").arg(self)));
    ProcessResolver resolver(proc.path());
    resolver.update({socketRow(1001), socketRow(1002), socketRow(1003)});
    const QString me = userName(geteuid());
    for (const auto& [inode, path] : {std::pair{1001, loader}, std::pair{1002, copy}}) {
        const SocketOwner owner = resolver.owner(socketRow(uint64_t(inode)));
        QCOMPARE(owner.kind, SocketOwner::Kind::Process);
        QVERIFY(owner.throughLoader);
        QCOMPARE(owner.programText(), QStringLiteral("program through the loader"));
        QCOMPARE(owner.path, path);
        QCOMPARE(owner.rulePath, QString());
        QCOMPARE(
            owner.alertLine(),
            QStringLiteral("program through the loader (%1, %2)").arg(100 + inode - 1001).arg(me));
        QVERIFY2(owner.details().contains(QStringLiteral("through the loader ") + path),
                 qPrintable(owner.details()));
    }
    const SocketOwner program = resolver.owner(socketRow(1003));
    QVERIFY(!program.throughLoader);
    QCOMPARE(program.rulePath, self);
}

// The real thing: a shell started by the loader, connected to a listener of this test over
// loopback, is named by the real process folders as run through the loader.
void TestProcessResolver::realChildThroughTheLoader()
{
    const QString loader = ownLoader();
    if (loader.isEmpty() || !QFileInfo::exists(QStringLiteral("/bin/bash")))
        QSKIP("needs a program loader and bash");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 4) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const uint16_t port = ntohs(address.sin_port);

    QProcess child;
    child.start(
        loader,
        {QStringLiteral("/bin/bash"), QStringLiteral("-c"),
         QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; echo up; read -t 20 line").arg(port)});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForReadyRead(10000));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QVERIFY(accepted >= 0);

    TcpTable table;
    std::vector<TcpRow> rows;
    QString error;
    QVERIFY2(table.read(rows, &error), qPrintable(error));
    ProcessResolver resolver;
    resolver.update(rows);
    const auto theirs = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& row) {
        return ntohs(row.remotePort) == port && row.state == TcpEstablished &&
               row.localAddr == htonl(INADDR_LOOPBACK);
    });
    QVERIFY(theirs != rows.end());
    const SocketOwner owner = resolver.owner(*theirs);
    QCOMPARE(owner.pid, qint64(child.processId()));
    QVERIFY(owner.throughLoader);
    QCOMPARE(owner.programText(), QStringLiteral("program through the loader"));
    QCOMPARE(owner.rulePath, QString());
    QCOMPARE(owner.path, QFileInfo(loader).canonicalFilePath());

    child.write("done\n");
    QVERIFY(child.waitForFinished(10000));
    ::close(accepted);
    ::close(listener);
}

QTEST_GUILESS_MAIN(TestProcessResolver)
#include "test_processresolver.moc"
