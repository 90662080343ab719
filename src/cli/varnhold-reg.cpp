// varnhold-reg: reads and changes the hive of Varnhold Firewall from the command line.

#include "core/HiveMessages.h"
#include "core/RegistryText.h"
#include "core/ValueCheck.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;

namespace {

constexpr int kDone = 0;
constexpr int kAbsent = 1;
constexpr int kFailed = 2;

const char kUsageLine[] =
    "Usage: varnhold-reg [--hive PATH] COMMAND [ARGUMENTS]\n"
    "       varnhold-reg --help | --version\n";

const char kUsageTop[] =
    "Usage: varnhold-reg [--hive PATH] COMMAND [ARGUMENTS]\n"
    "       varnhold-reg --help | --version\n"
    "\n"
    "Reads and changes the rules and settings of Varnhold Firewall, kept in registry.db in\n"
    "the folder of the firewall (the folder this program is in).\n"
    "\n"
    "Commands:\n";

// After the commands, which the table below lists.
const char kUsageRest[] =
    "\n"
    "Options:\n"
    "  --hive PATH        use the registry file PATH instead; only set and import\n"
    "                     make it where there is none\n"
    "  -h, --help         print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "The firewall's keys (letter case counts, names are joined by single backslashes):\n"
    "  SOFTWARE\\Tannerhill\\Ostrelle\\block\\ip   rules by remote address\n"
    "  SOFTWARE\\Tannerhill\\Ostrelle\\block\\rp   rules by remote port\n"
    "  SOFTWARE\\Tannerhill\\Ostrelle\\block\\lp   rules by local port\n"
    "  SOFTWARE\\Tannerhill\\Ostrelle\\block\\app  rules by program\n"
    "  SOFTWARE\\Tannerhill\\Ostrelle\\options    settings\n"
    "Under the four rule keys a value is named by the address, port or program and its\n"
    "DATA is 1 (block) or 0 (allow). An IPv6 address named under ...\\block\\ip is taken in\n"
    "its canonical form, the form the firewall names connections by: 2001:DB8:2:0::7 is\n"
    "2001:db8:2::7 (delete also removes a value named exactly as given); a port is taken\n"
    "without leading zeros. A program is named by the absolute path of its executable file,\n"
    "repeated slashes and \".\" parts dropped; a path with a \"..\" part is refused, and so is\n"
    "one that is or passes through a symbolic link on this computer: the firewall knows a\n"
    "program by its real file, which the error names. The options are seclvl (1 High,\n"
    "2 Medium, 3 Low Security), subnet, warnsys, warnexit, active and holdallow (each 1\n"
    "or 0), holdtime (1 to 100 s), logsize (1 to 1024 MiB) and WindowGeometry. Other\n"
    "keys are made by set or import; get, list and delete take only\n"
    "a key that exists. NAME may be empty: the key's default value. Names and data are\n"
    "exact text; letter case counts.\n"
    "In the output of list and export, \"%\", tab, newline, other control characters and a\n"
    "space ending a text are written as %XX, the byte in hex; get prints the data as it is.\n"
    "Changes count from the firewall's next check.\n"
    "\n"
    "Exit status: 0 done; 1 get or delete found no such value, or there is no such KEY;\n"
    "2 wrong usage or data, no registry file (for get, delete, list, export), one that\n"
    "cannot be used, an import file with any wrong line, or a change that was not stored.\n";

int usageError(const QString& message)
{
    std::fprintf(stderr, "varnhold-reg: %s\n%sTry 'varnhold-reg --help' for more.\n",
                 message.toLocal8Bit().constData(), kUsageLine);
    return kFailed;
}

// A message of the hive, which speaks in sentences, as a command-line tool's line.
QString asLine(QString message)
{
    if (message.size() > 1 && message[0].isUpper() && message[1].isLower())
        message[0] = message[0].toLower();
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return message;
}

int fail(const QString& message, int status = kFailed)
{
    std::fprintf(stderr, "varnhold-reg: %s\n", asLine(message).toLocal8Bit().constData());
    return status;
}

const QStringList& firewallKeys()
{
    static const QStringList keys = [] {
        QStringList all;
        for (const RuleKeyInfo& rule : kRuleKeys)
            all << rule.key;
        return all << kOptionsKey;
    }();
    return keys;
}

// A key as it may have been meant: either slash, any number of them, letter case ignored.
QString looseKey(const QString& key)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]+"));
    return key.split(separators, Qt::SkipEmptyParts).join(QLatin1Char('\\')).toCaseFolded();
}

// What is wrong with KEY before the hive is looked at: a misspelt key of the firewall, a key
// below the firewall's own that it never reads, or no key path at all. Nullopt when nothing.
std::optional<QString> keyMistake(const QString& key)
{
    if (firewallKeys().contains(key))
        return std::nullopt;
    const QString loose = looseKey(key);
    for (const QString& known : firewallKeys())
        if (loose == looseKey(known))
            return QStringLiteral("no such key: %1 (the firewall's key is %2; letter case counts "
                                  "and names are joined by single backslashes)")
                .arg(key, known);
    const QString program = looseKey(kProgramKey);
    if (loose == program || loose.startsWith(program + QLatin1Char('\\')))
        return QStringLiteral("no such key: %1 (the firewall's keys are %2)")
            .arg(key, firewallKeys().join(QStringLiteral(", ")));
    if (!Registry::isValidKeyPath(key))
        return QStringLiteral("no such key: %1 (a key is names joined by single backslashes, "
                              "such as %2)")
            .arg(key, kBlockIpKey);
    return std::nullopt;
}

QString userName(uid_t uid)
{
    const struct passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const struct group* entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

bool inGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    if (count > 0 && ::getgroups(count, groups.data()) == count)
        for (const gid_t member : groups)
            if (member == gid)
                return true;
    return false;
}

// Why this user may not read the hive at `path`, or with `write` change it, or with `make` make
// it where there is none: the file or folder that refuses them and who may use it. Empty when
// the rights let them (or when a file or folder cannot be looked at for another reason; opening
// the hive then tells that).
QString accessProblem(const QString& path, bool write, bool make)
{
    // The program folder's hive may be a link into the package's data folder.
    QString file = QFileInfo(path).absoluteFilePath();
    if (QFileInfo(file).isSymLink())
        file = QFileInfo(file).symLinkTarget();
    const auto refused = [](const QString& target, int mode) {
        return ::access(QFile::encodeName(target).constData(), mode) != 0 &&
               (errno == EACCES || errno == EPERM);
    };

    // The first folder on the way that this user may not enter, then the file itself (or, when
    // there is none yet, its folder, where it would be made).
    QString blocker;
    QString deed;
    int needed = 0;
    const QStringList parts = file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder = QStringLiteral("/");
    for (qsizetype i = 0; i < parts.size() && blocker.isEmpty(); ++i) {
        if (refused(folder, X_OK)) {
            blocker = folder;
            deed = QStringLiteral("enter");
            needed = X_OK;
        } else if (i + 1 < parts.size()) {
            folder = QDir::cleanPath(folder + QLatin1Char('/') + parts[i]);
        }
    }
    QString afterwards;
    if (blocker.isEmpty()) {
        if (QFileInfo::exists(file)) {
            const int mode = R_OK | (write ? W_OK : 0);
            // Reading the hive, as changing it, takes its journal files (-wal, -shm) beside it:
            // where they are not there to be used, the folder must let this user make them.
            const bool journalUsable = !refused(file + QStringLiteral("-wal"), mode) &&
                                       !refused(file + QStringLiteral("-shm"), R_OK | W_OK) &&
                                       QFileInfo::exists(file + QStringLiteral("-wal")) &&
                                       QFileInfo::exists(file + QStringLiteral("-shm"));
            if (refused(file, mode)) {
                blocker = file;
                deed = write ? QStringLiteral("change") : QStringLiteral("read");
                needed = mode;
            } else if (!journalUsable && refused(folder, W_OK | X_OK)) {
                blocker = folder;
                deed = QStringLiteral("make files in");
                needed = W_OK | X_OK;
                afterwards = write ? QStringLiteral(", where the registry file keeps its journal")
                                   : QStringLiteral(", where the registry file keeps its journal "
                                                    "(a copy of it in a folder of your own can be "
                                                    "read with --hive)");
            }
        } else if (make && refused(folder, W_OK | X_OK)) {
            blocker = folder;
            deed = QStringLiteral("make files in");
            needed = W_OK | X_OK;
        }
    }
    if (blocker.isEmpty())
        return {};

    struct stat info {};
    if (::stat(QFile::encodeName(blocker).constData(), &info) != 0)
        return QStringLiteral("permission denied on %1").arg(blocker);
    const mode_t groupNeeds = mode_t(((needed & R_OK) ? S_IRGRP : 0) |
                                     ((needed & W_OK) ? S_IWGRP : 0) |
                                     ((needed & X_OK) ? S_IXGRP : 0));
    const mode_t ownerNeeds = mode_t(groupNeeds << 3);
    const bool ownerMay = info.st_uid != 0 && (info.st_mode & ownerNeeds) == ownerNeeds;
    const QString owners = ownerMay ? QStringLiteral("root and %1").arg(userName(info.st_uid))
                                    : QStringLiteral("root");
    if ((info.st_mode & groupNeeds) == groupNeeds) {
        const QString group = groupName(info.st_gid);
        if (inGroup(info.st_gid))
            return QStringLiteral("permission denied on %1%2").arg(blocker, afterwards);
        return QStringLiteral("permission denied: only %1 and the members of the group \"%2\" may "
                              "%3 %4%5, and this login is not a member of it (a user added to the "
                              "group is a member from their next login)")
            .arg(owners, group, deed, blocker, afterwards);
    }
    return QStringLiteral("permission denied: only %1 may %2 %3%4")
        .arg(owners, deed, blocker, afterwards);
}

// Why a program rule for `path` would never act on this computer, or empty.
QString programLinkProblem(const QString& key, const QString& path)
{
    if (key != kBlockAppKey)
        return {};
    // The kernel names a running program by its real file (/proc/PID/exe): a rule naming a link,
    // or a path through one, would never act.
    const ProgramFile file = ProgramFileOf(path);
    if (file.dangling)
        return QStringLiteral("a rule under %1 names a program's real file, and %2 is a symbolic "
                              "link that leads to no file")
            .arg(key, path);
    if (file.path == path)
        return {};
    return QStringLiteral("a rule under %1 names a program's real file: %2 leads through a "
                          "symbolic link to %3, the path the firewall sees the program by")
        .arg(key, path, file.path);
}

// Writes to standard output; false when it could not be written (a full disk, a closed pipe).
bool writeOut(const QByteArray& bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
}

int finishOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(QStringLiteral("could not write the output"));
    return kDone;
}

std::optional<QByteArray> readInput(const QString& file, QString& error)
{
    QFile input;
    const bool opened = file == QLatin1String("-")
                            ? input.open(stdin, QIODevice::ReadOnly)
                            : (input.setFileName(file), input.open(QIODevice::ReadOnly));
    if (!opened) {
        error = QStringLiteral("cannot read %1: %2").arg(file, input.errorString());
        return std::nullopt;
    }
    QByteArray bytes = input.readAll();
    if (input.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(file, input.errorString());
        return std::nullopt;
    }
    return bytes;
}

// One command line's command: its arguments (the names of rule keys made canonical), the name
// as typed, and what was read before the hive was opened.
struct Invocation {
    QStringList args;
    QString typedName;
    std::vector<HiveKey> imported;
    QString hivePath;
    bool existed = false;
};

// What a command does with its arguments before the hive is opened: a failure's exit status,
// or nullopt to go on.
using Prepare = std::optional<int> (*)(Invocation&);
// What it does with the hive.
using Handler = int (*)(Invocation&, Registry&);

struct Command {
    const char* name;
    const char* arguments; // as the help and a wrong count name them; empty for none
    qsizetype arity;
    const char* help; // its lines in the help, after the name and arguments
    bool takesKey;    // the first argument is a key, checked before the hive is opened
    bool writes;      // the command changes the hive
    bool makes;       // it makes a hive where there is none
    Prepare prepare;
    Handler handle;
};

// Said on standard error, so that it tells a mistyped path without mixing into the data.
int made(const Invocation& call)
{
    if (!call.existed)
        std::fprintf(stderr, "varnhold-reg: made the registry file \"%s\"\n",
                     call.hivePath.toLocal8Bit().constData());
    return kDone;
}

int noValue(const Invocation& call)
{
    return fail(QStringLiteral("no such value: \"%1\" in %2").arg(call.args[1], call.args[0]),
                kAbsent);
}

// A value the firewall would read otherwise than meant (a rule that never acts, a level it
// takes for Medium) is refused; a rule is stored under the name the firewall matches.
std::optional<int> prepareSet(Invocation& call)
{
    QStringList& args = call.args;
    const CheckedValue checked = checkValue(args[0], args[1], args[2]);
    if (!checked.ok())
        return fail(checked.problem);
    if (const QString link = programLinkProblem(args[0], checked.name); !link.isEmpty())
        return fail(link);
    args[1] = checked.name;
    return std::nullopt;
}

// A malformed import file, or one with any value set would refuse, is refused whole before
// the hive is even opened, with every line that is wrong.
std::optional<int> prepareImport(Invocation& call)
{
    const QString& path = call.args[0];
    QString error;
    const auto text = readInput(path, error);
    if (!text)
        return fail(error);
    RegistryTextResult parsed =
        parseRegistryText(*text, [](const QString& key, QString& name, const QString& data) {
            CheckedValue checked = checkValue(key, name, data);
            name = std::move(checked.name);
            return checked.ok() ? programLinkProblem(key, name) : checked.problem;
        });
    if (!parsed.ok()) {
        const QString file = path == QLatin1String("-") ? QStringLiteral("<stdin>") : path;
        for (const RegistryTextError& wrong : parsed.errors)
            fail(QStringLiteral("%1:%2: %3").arg(file).arg(wrong.line).arg(wrong.message));
        return fail(parsed.errors.size() == 1
                        ? QStringLiteral("nothing was imported")
                        : QStringLiteral("nothing was imported (%1 lines are wrong)")
                              .arg(parsed.errors.size()));
    }
    call.imported = std::move(parsed.keys);
    return std::nullopt;
}

int setValue(Invocation& call, Registry& hive)
{
    const QStringList& args = call.args;
    if (!hive.write({{args[0], args[1], args[2]}}))
        return fail(describeHiveFault(hive.problem()));
    return made(call);
}

int deleteValue(Invocation& call, Registry& hive)
{
    const QStringList& args = call.args;
    const QString& typedName = call.typedName;
    // Removing what is not there is said, as get says it: a mistyped name is no success.
    bool found = false;
    for (const QString& name : {args[1], typedName}) {
        const auto read = hive.value(args[0], name);
        if (!read.ok())
            return fail(describeHiveFault(read.failure));
        found = found || read.data.has_value();
    }
    if (!found)
        return noValue(call);
    // The name as typed and as the firewall names it go together, or neither does.
    std::vector<HiveWrite> removals{{args[0], args[1], std::nullopt}};
    if (typedName != args[1])
        removals.push_back({args[0], typedName, std::nullopt});
    if (!hive.write(removals))
        return fail(describeHiveFault(hive.problem()));
    return kDone;
}

int getValue(Invocation& call, Registry& hive)
{
    const auto read = hive.value(call.args[0], call.args[1]);
    if (!read.ok())
        return fail(describeHiveFault(read.failure));
    if (!read.data)
        return noValue(call);
    writeOut(read.data->toUtf8() + '\n');
    return finishOutput();
}

int listKey(Invocation& call, Registry& hive)
{
    const auto read = hive.values(call.args[0]);
    if (!read.ok())
        return fail(describeHiveFault(read.failure));
    for (const auto& [name, data] : read.data)
        writeOut(escapeRegistryText(name) + '\t' + escapeRegistryText(data) + '\n');
    return finishOutput();
}

int exportKeys(Invocation&, Registry& hive)
{
    const auto read = hive.exportKeys();
    if (!read.ok())
        return fail(describeHiveFault(read.failure));
    writeOut(formatRegistryText(read.data));
    return finishOutput();
}

int importKeys(Invocation& call, Registry& hive)
{
    if (!hive.importKeys(call.imported))
        return fail(describeHiveFault(hive.problem()));
    return made(call);
}

// The commands, in the order the help lists them.
const Command kCommands[] = {
    {"set", "KEY NAME DATA", 3, "store a value, creating the key and its missing parents", true,
     true, true, prepareSet, setValue},
    {"get", "KEY NAME", 2, "print the value's data and a newline", true, false, false, nullptr,
     getValue},
    {"delete", "KEY NAME", 2, "remove a value", true, true, false, nullptr, deleteValue},
    {"list", "KEY", 1, "print one NAME<TAB>DATA line per value of the key", true, false, false,
     nullptr, listKey},
    {"export", "", 0, "print every key and value in the form that import reads", false, false,
     false, nullptr, exportKeys},
    {"import", "FILE", 1,
     "store every key and value of an export, each checked as set\n"
     "checks it, all or nothing; FILE - reads standard input",
     false, true, true, prepareImport, importKeys},
};

const Command* commandNamed(const QString& name)
{
    for (const Command& command : kCommands)
        if (name == QLatin1String(command.name))
            return &command;
    return nullptr;
}

// The help: its commands' lines from the table, the name and arguments in a column of their own.
QByteArray usage()
{
    QByteArray text = kUsageTop;
    for (const Command& command : kCommands) {
        QByteArray call = command.name;
        if (*command.arguments)
            call += ' ' + QByteArray(command.arguments);
        const QList<QByteArray> lines = QByteArray(command.help).split('\n');
        text += "  " + call.leftJustified(18) + ' ' + lines.front() + '\n';
        for (qsizetype i = 1; i < lines.size(); ++i)
            text += QByteArray(21, ' ') + lines[i] + '\n';
    }
    return text + kUsageRest;
}

int run(const QStringList& arguments)
{
    QStringList args = arguments.mid(1);
    QString hivePath = QCoreApplication::applicationDirPath() + QStringLiteral("/registry.db");
    while (!args.isEmpty() && args.first().startsWith(QLatin1Char('-'))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            writeOut(usage());
            return finishOutput();
        }
        if (option == QLatin1String("--version")) {
            std::fputs("varnhold-reg (Varnhold Firewall) " VARNHOLD_VERSION "\n", stdout);
            return finishOutput();
        }
        if (option == QLatin1String("--hive")) {
            if (args.isEmpty() || args.first().isEmpty())
                return usageError(QStringLiteral("--hive needs a file path"));
            hivePath = args.takeFirst();
        } else if (option.startsWith(QLatin1String("--hive="))) {
            hivePath = option.mid(7);
            if (hivePath.isEmpty())
                return usageError(QStringLiteral("--hive needs a file path"));
        } else {
            return usageError(QStringLiteral("unknown option %1").arg(option));
        }
    }
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"));

    const QString name = args.takeFirst();
    const Command* command = commandNamed(name);
    if (!command) {
        QStringList names;
        for (const Command& known : kCommands)
            names << QLatin1String(known.name);
        return usageError(QStringLiteral("unknown command %1 (the commands are %2)")
                              .arg(name, names.join(QStringLiteral(", "))));
    }
    if (args.size() != command->arity)
        return usageError(QStringLiteral("%1 takes %2")
                              .arg(name, *command->arguments ? QLatin1String(command->arguments)
                                                             : QLatin1String("no arguments")));
    if (command->takesKey) {
        if (const std::optional<QString> mistake = keyMistake(args[0]))
            return fail(*mistake, kAbsent);
    }
    Invocation call{std::move(args), {}, {}, hivePath, false};
    if (command->prepare) {
        if (const std::optional<int> failed = command->prepare(call))
            return *failed;
    }

    // A rule for an address is named as the firewall names the connection, or it never matches.
    QStringList& named = call.args;
    call.typedName = named.value(1);
    if (named.size() > 1 && named[0] == kBlockIpKey)
        named[1] = CanonicalIPText(named[1]);
    // A program's likewise, as set stores it: "//usr/bin/./x" is "/usr/bin/x".
    if (named.size() > 1 && named[0] == kBlockAppKey)
        named[1] = ParseProgramPath(named[1]).value_or(named[1]);

    // A user the rights keep out is told so, and by whom, rather than that the file is unusable.
    // Only a command that stores values makes a hive: a mistyped --hive must not leave an empty
    // one behind, nor answer as if it held nothing.
    const QString refused = accessProblem(hivePath, command->writes, command->makes);
    if (!refused.isEmpty())
        return fail(QStringLiteral("cannot %1 the registry file \"%2\": %3")
                        .arg(command->writes ? QStringLiteral("change") : QStringLiteral("read"),
                             hivePath, refused));
    call.existed = QFileInfo::exists(hivePath);
    if (!call.existed && !command->makes)
        return fail(QStringLiteral("there is no registry file \"%1\" (the firewall makes it when "
                                   "it first starts; set and import make it too)")
                        .arg(hivePath));

    Registry hive(hivePath);
    if (hive.state() != Registry::State::Persistent)
        return fail(describeHiveFault(hive.problem()) +
                    (command->writes ? QStringLiteral(" Nothing was changed.") : QString()));
    // Only a command that makes what is missing takes a key the hive does not hold yet; the
    // firewall's own keys are there to read even before anything is stored under them.
    if (command->takesKey && !command->makes && !firewallKeys().contains(named[0])) {
        const auto exists = hive.keyExists(named[0]);
        if (!exists.ok())
            return fail(describeHiveFault(exists.failure));
        if (!exists.data)
            return fail(QStringLiteral("no such key: %1").arg(named[0]), kAbsent);
    }
    return command->handle(call, hive);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return run(QCoreApplication::arguments());
}
