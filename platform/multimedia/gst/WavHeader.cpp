#include "platform/multimedia/gst/WavHeader.h"

namespace mm {
namespace {

constexpr std::uint64_t kClipped = 0x7FFFFFFF; // where the parser clips a chunk

std::uint32_t le32(std::string_view s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

} // namespace

bool wavNeedsStreamedRead(std::string_view head, std::uint64_t fileSize)
{
    if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
        return false;
    // Walk the chunks in the head as the parser would, up to the data.
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        const std::uint64_t size = le32(head, at + 4);
        if (head.substr(at, 4) == "data")
            return size >= kClipped && fileSize > at + 8 + kClipped;
        at += 8 + static_cast<std::size_t>(size + (size & 1));
    }
    return false;
}

} // namespace mm
