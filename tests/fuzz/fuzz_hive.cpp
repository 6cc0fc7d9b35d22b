// libFuzzer target for the hive parser: any text either parses or raises
// HiveParseError, and what parses writes back to text that parses the same.
#include "platform/registry/Hive.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const reg::Hive hive = reg::Hive::parse(text);
        const std::string once = hive.serialize();
        if (reg::Hive::parse(once).serialize() != once)
            std::abort();
    } catch (const reg::HiveParseError&) {
    }
    return 0;
}
