// The log reader on any bytes: reading the whole buffer, the same bytes fed in pieces of any
// size, and a parser used a second time must all give the same records and the same ending.

#include "FuzzCheck.h"
#include "core/EventLog.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace varnhold;

namespace {

// The records read, each field as its length and bytes, and how the reading ended.
struct Reading {
    std::string records;
    qsizetype count = 0;
    LogReadEnd end = LogReadEnd::Complete;

    bool operator==(const Reading&) const = default;
};

auto collectInto(Reading& reading)
{
    return [&reading](const LogFields& fields) {
        ++reading.count;
        for (std::string_view field : fields) {
            const auto length = uint32_t(field.size());
            reading.records.append(reinterpret_cast<const char*>(&length), sizeof length);
            reading.records.append(field);
        }
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    Reading whole;
    whole.end = parseLogBytes(bytes, collectInto(whole));

    // Pieces of 1 to 16 bytes, their lengths drawn from the input itself, fed twice to one
    // parser: finish() must leave it as good as new.
    LogParser parser;
    for (int round = 0; round < 2; ++round) {
        Reading pieces;
        auto sink = collectInto(pieces);
        const qsizetype recordsBefore = parser.records();
        size_t at = 0;
        for (size_t index = 0; at < size; ++index) {
            const size_t length =
                std::min(size_t(data[(index * 7 + round) % size] & 15) + 1, size - at);
            parser.feed(bytes.substr(at, length), sink);
            at += length;
        }
        pieces.end = parser.finish(sink);
        FUZZ_CHECK(parser.records() - recordsBefore == pieces.count);
        FUZZ_CHECK(pieces == whole);
    }
    return 0;
}
