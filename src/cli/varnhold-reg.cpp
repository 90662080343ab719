// varnhold-reg: reads and changes the hive of Varnhold Firewall from the command line.

#include "core/HiveMessages.h"
#include "core/RegistryText.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <cstdio>

using namespace varnhold;

namespace {

constexpr int kDone = 0;
constexpr int kAbsent = 1;
constexpr int kFailed = 2;

const char kUsage[] =
    "Usage: varnhold-reg [--hive PATH] COMMAND [ARGUMENTS]\n"
    "\n"
    "Reads and changes the registry of Varnhold Firewall: registry.db in the folder of\n"
    "this program.\n"
    "\n"
    "Commands:\n"
    "  set KEY NAME DATA  store a value, creating the key and its missing parents\n"
    "  get KEY NAME       print the value's data and a newline\n"
    "  delete KEY NAME    remove a value (the key is created when it is missing)\n"
    "  list KEY           print one NAME<TAB>DATA line per value of the key\n"
    "  export             print every key and value in the form that import reads\n"
    "  import FILE        store every key and value of an export, all or nothing;\n"
    "                     FILE - reads standard input\n"
    "\n"
    "Options:\n"
    "  --hive PATH        use the registry file PATH instead\n"
    "  --help             print this text\n"
    "\n"
    "KEY is a path of names joined by backslashes, such as\n"
    "SOFTWARE\\Tannerhill\\Ostrelle\\options. NAME may be empty: the key's default value.\n"
    "Names and data are exact text; letter case counts. An IPv6 address named under\n"
    "SOFTWARE\\Tannerhill\\Ostrelle\\block\\ip is taken in its canonical form, the form\n"
    "the firewall names connections by: 2001:DB8:2:0::7 is 2001:db8:2::7 (delete also\n"
    "removes a value named exactly as given). In the output of list and export, \"%\",\n"
    "tab, newline, other control characters and a space ending a text are written as\n"
    "%XX, the byte in hex; get prints the data as it is.\n"
    "\n"
    "Exit status: 0 done; 1 get found no such value; 2 wrong usage, an unusable or\n"
    "damaged registry file, a malformed import file, or a change that was not stored.\n";

int usageError(const char* message)
{
    std::fprintf(stderr, "varnhold-reg: %s\n\n%s", message, kUsage);
    return kFailed;
}

int fail(const QString& message)
{
    std::fprintf(stderr, "varnhold-reg: %s\n", message.toUtf8().constData());
    return kFailed;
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

int run(const QStringList& arguments)
{
    QStringList args = arguments.mid(1);
    QString hivePath = QCoreApplication::applicationDirPath() + QStringLiteral("/registry.db");
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return finishOutput();
        }
        if (option == QLatin1String("--hive")) {
            if (args.isEmpty() || args.first().isEmpty())
                return usageError("--hive needs a file path");
            hivePath = args.takeFirst();
        } else if (option.startsWith(QLatin1String("--hive="))) {
            hivePath = option.mid(7);
            if (hivePath.isEmpty())
                return usageError("--hive needs a file path");
        } else {
            return usageError("unknown option");
        }
    }
    if (args.isEmpty())
        return usageError("no command given");

    const QString command = args.takeFirst();
    const QHash<QString, qsizetype> arity = {
        {QStringLiteral("set"), 3},  {QStringLiteral("get"), 2},    {QStringLiteral("delete"), 2},
        {QStringLiteral("list"), 1}, {QStringLiteral("export"), 0}, {QStringLiteral("import"), 1},
    };
    if (!arity.contains(command))
        return usageError("unknown command");
    if (args.size() != arity.value(command))
        return usageError("wrong number of arguments");
    if (command != QLatin1String("export") && command != QLatin1String("import") &&
        !Registry::isValidKeyPath(args[0]))
        return usageError("KEY must be names joined by single backslashes");

    // A malformed import file is refused before the hive is even opened.
    std::vector<HiveKey> imported;
    if (command == QLatin1String("import")) {
        QString error;
        const auto text = readInput(args[0], error);
        if (!text)
            return fail(error);
        RegistryTextResult parsed = parseRegistryText(*text);
        if (parsed.error)
            return fail(
                QStringLiteral("%1:%2: %3; nothing was imported")
                    .arg(args[0] == QLatin1String("-") ? QStringLiteral("<stdin>") : args[0])
                    .arg(parsed.error->line)
                    .arg(parsed.error->message));
        imported = std::move(parsed.keys);
    }

    // A rule for an address is named as the firewall names the connection, or it never matches.
    const QString typedName = args.value(1);
    if (args.size() > 1 && args[0] == kBlockIpKey)
        args[1] = CanonicalIPText(args[1]);

    Registry hive(hivePath);
    if (hive.state() != Registry::State::Persistent)
        return fail(describeHiveProblem(hive.problem()));

    if (command == QLatin1String("set")) {
        if (!SaveRegValue(hive, HKEY_LOCAL_MACHINE, args[0], args[1], args[2]))
            return fail(describeHiveProblem(hive.problem()));
        return kDone;
    }
    if (command == QLatin1String("delete")) {
        if (!DeleteRegValue(hive, HKEY_LOCAL_MACHINE, args[0], args[1]) ||
            (typedName != args[1] && !DeleteRegValue(hive, HKEY_LOCAL_MACHINE, args[0], typedName)))
            return fail(describeHiveProblem(hive.problem()));
        return kDone;
    }
    if (command == QLatin1String("get")) {
        const auto read = hive.value(args[0], args[1]);
        if (!read.ok())
            return fail(describeHiveProblem(read.failure));
        if (!read.data)
            return kAbsent;
        writeOut(read.data->toUtf8() + '\n');
        return finishOutput();
    }
    if (command == QLatin1String("list")) {
        const auto read = hive.values(args[0]);
        if (!read.ok())
            return fail(describeHiveProblem(read.failure));
        for (const auto& [name, data] : read.data)
            writeOut(escapeRegistryText(name) + '\t' + escapeRegistryText(data) + '\n');
        return finishOutput();
    }
    if (command == QLatin1String("export")) {
        const auto read = hive.exportKeys();
        if (!read.ok())
            return fail(describeHiveProblem(read.failure));
        writeOut(formatRegistryText(read.data));
        return finishOutput();
    }
    if (!hive.importKeys(imported))
        return fail(describeHiveProblem(hive.problem()));
    return kDone;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return run(QCoreApplication::arguments());
}
