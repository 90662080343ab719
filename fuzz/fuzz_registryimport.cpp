// What varnhold-reg import does with a file: parse it, then store every key and value in one
// transaction. Checked: a parsed text formats back to a text that parses to the same keys, and
// after the import the hive holds every key and, for every value, the data of its last entry.
// The hive lives in memory (a hive file that is not ours leaves the registry volatile), so a run
// is not slowed down by the disk. Opening a hive costs more than most runs, so one serves a few
// thousand imports before a new one is opened; the hive grows meanwhile, so this target runs
// with -detect_leaks=0 (fuzz_registryimport.flags): a leak still shows when the run ends.

#include "FuzzCheck.h"
#include "core/platform/Registry.h"
#include "core/RegistryText.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

using namespace varnhold;

namespace {

constexpr int kImportsPerHive = 4096;

QString hivePath;
std::optional<Registry> hive;
int imports = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QByteArray folder = QFile::encodeName(QDir::tempPath() + "/fuzz-registryimport-XXXXXX");
    FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    hivePath = QFile::decodeName(folder) + "/registry.db";
    QFile notAHive(hivePath);
    FUZZ_CHECK(notAHive.open(QIODevice::WriteOnly));
    FUZZ_CHECK(notAHive.write(QByteArray(4096, 'x')) == 4096);
    notAHive.close();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), qsizetype(size));
    const RegistryTextResult parsed = parseRegistryText(text);
    if (!parsed.ok()) {
        FUZZ_CHECK(parsed.keys.empty());
        int previous = 0;
        for (const RegistryTextError& error : parsed.errors) {
            FUZZ_CHECK(error.line > previous && error.line <= text.count('\n') + 1);
            FUZZ_CHECK(!error.message.isEmpty());
            previous = error.line;
        }
        return 0;
    }

    const QByteArray formatted = formatRegistryText(parsed.keys);
    const RegistryTextResult again = parseRegistryText(formatted);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.keys == parsed.keys);

    if (parsed.keys.empty())
        return 0;
    if (imports++ % kImportsPerHive == 0) {
        hive.reset();
        hive.emplace(hivePath);
        FUZZ_CHECK(hive->state() == Registry::State::Volatile);
    }
    FUZZ_CHECK(hive->importKeys(parsed.keys));
    QHash<std::pair<QString, QString>, QString> last;
    for (const HiveKey& key : parsed.keys) {
        FUZZ_CHECK(hive->keyExists(key.path).data);
        for (const auto& [name, value] : key.values)
            last.insert({key.path, name}, value);
    }
    for (auto it = last.cbegin(); it != last.cend(); ++it)
        FUZZ_CHECK(hive->value(it.key().first, it.key().second).data == it.value());
    return 0;
}
