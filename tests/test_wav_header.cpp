// Which WAV files must be read as a stream to open in time, from their
// header alone.

#include "platform/multimedia/gst/WavHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Shifting, not copying memory, puts the low byte first on a host of either byte order: 96000
// (0x17700) gives 00 77 01 00.
std::string le32(std::uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Ends at the data chunk's size, with no samples after it: 44 bytes when before is empty, so a cut
// at 40 loses just that size. Whatever goes in before must be whole chunks padded to even length,
// as the 3-byte LIST is with its uncounted fourth byte.
std::string wav(std::uint32_t dataSize, const std::string& before = {})
{
    return "RIFF" + le32(0xFFFFFFFF) + "WAVE" + "fmt " + le32(16) + std::string(16, '\1') + before +
           "data" + le32(dataSize);
}

} // namespace

TEST(WavHeader, OnlyAHugeDataChunkInAHugeFileIsReadAsAStream)
{
    constexpr std::uint64_t GB = 1ull << 30;
    const struct {
        const char* what;
        std::string head;
        // Given apart from the header, so a 5 GB file needs no disk and can contradict the size
        // its header claims.
        std::uint64_t size;
        bool streamed;
    } cases[] = {
        {"unsized data in a 5 GB file", wav(0xFFFFFFFF), 5 * GB, true},
        {"2 GB of data in a 3 GB file", wav(0x80000000), 3 * GB, true},
        {"unsized data in a small file", wav(0xFFFFFFFF), 1000, false},
        {"a 4 GB claim in a 2 GB file", wav(0xFFFFFFF0), 2 * GB, false},
        {"an ordinary file", wav(96000), 96044, false},
        {"a list chunk before the data",
         wav(0xFFFFFFFF, "LIST" + le32(3) + std::string("abc\0", 4)), 5 * GB, true},
        {"a header cut short", wav(0xFFFFFFFF).substr(0, 40), 5 * GB, false},
        {"not a WAV", "OggS" + std::string(60, '\0'), 5 * GB, false},
        {"nothing", "", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mm::wavNeedsStreamedRead(c.head, c.size), c.streamed) << c.what;
}
