#pragma once
// What a RIFF/WAVE header says about how the file must be read. Pure logic:
// no GStreamer here.

#include <cstdint>
#include <string_view>

namespace mm {

// GStreamer's WAV parser, reading a file by itself, clips a data chunk that
// claims 2 GB or more and then walks what follows it eight bytes at a
// time, looking for more chunks: in a large file that takes minutes. Read
// as a stream, the same file plays at once. True for such a file, from its
// first bytes (`head`) and its size.
bool wavNeedsStreamedRead(std::string_view head, std::uint64_t fileSize);

} // namespace mm
