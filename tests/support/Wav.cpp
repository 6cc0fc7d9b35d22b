/*
 * Writes small WAV and MIDI files byte by byte and generates the samples that go into them. Both
 * WAV writers work out the data size first, because the header goes out ahead of the samples and
 * nothing is patched afterwards. The MIDI writer builds its track in memory for the same reason:
 * the track's length precedes its bytes.
 */
#include "support/Wav.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace test {
namespace {

// Low byte first, as WAV requires, whatever the host's own byte order.
void put16(std::ofstream& f, std::uint16_t v)
{
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    f.write(b, 2);
}
void put32(std::ofstream& f, std::uint32_t v)
{
    put16(f, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(f, static_cast<std::uint16_t>(v >> 16));
}

void header(std::ofstream& f, int rate, int channels, int bits, bool isFloat, std::uint32_t bytes)
{
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's header make 36.
    put32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, isFloat ? 3 : 1);
    put16(f, static_cast<std::uint16_t>(channels));
    put32(f, static_cast<std::uint32_t>(rate));
    // Bytes a second, then bytes a frame: 48000 Hz, stereo, 16 bits gives 192000 and 4.
    put32(f, static_cast<std::uint32_t>(rate * channels * bits / 8));
    put16(f, static_cast<std::uint16_t>(channels * bits / 8));
    put16(f, static_cast<std::uint16_t>(bits));
    f.write("data", 4);
    put32(f, bytes);
}

} // namespace

void writeWav16(const std::filesystem::path& path, int rate, int channels,
                const std::vector<std::int16_t>& samples)
{
    std::ofstream f(path, std::ios::binary);
    header(f, rate, channels, 16, false, static_cast<std::uint32_t>(samples.size() * 2));
    for (std::int16_t s : samples)
        put16(f, static_cast<std::uint16_t>(s));
}

// Integer depths are 8, 16 and 24; float samples always take 4 bytes, so isFloat needs bits to be
// 32 for the header to agree.
void writeWav(const std::filesystem::path& path, int rate, int channels, int bits, bool isFloat,
              const std::vector<double>& mono)
{
    std::ofstream f(path, std::ios::binary);
    const std::uint32_t bytes = static_cast<std::uint32_t>(mono.size() * channels * bits / 8);
    header(f, rate, channels, bits, isFloat, bytes);
    for (double x : mono) {
        for (int c = 0; c < channels; ++c) {
            if (isFloat) {
                const float v = static_cast<float>(x);
                char b[4];
                std::memcpy(b, &v, 4);
                f.write(b, 4);
            } else if (bits == 8) {
                // 8-bit WAV is unsigned with silence at 128, so -1, 0 and 1 become 1, 128 and 255.
                f.put(static_cast<char>(static_cast<std::uint8_t>(std::lround(x * 127.0) + 128)));
            } else if (bits == 16) {
                put16(f, static_cast<std::uint16_t>(
                             static_cast<std::int16_t>(std::lround(x * 32767.0))));
            } else if (bits == 24) {
                const std::int32_t v = static_cast<std::int32_t>(std::lround(x * 8388607.0));
                // The low three bytes of the two's complement value: -1.0 is -8388607, written as
                // 01 00 80.
                const char b[3] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                                   static_cast<char>((v >> 16) & 0xFF)};
                f.write(b, 3);
            }
        }
    }
}

std::vector<double> tone(double hz, double seconds, int rate, double amplitude)
{
    std::vector<double> out(static_cast<std::size_t>(seconds * rate));
    // Starts at phase zero, so the first sample is 0. A fractional frame at the end is dropped.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    return out;
}

std::vector<std::int16_t> tone16(double hz, double seconds, int rate, double amplitude)
{
    std::vector<std::int16_t> out;
    for (double x : tone(hz, seconds, rate, amplitude))
        out.push_back(static_cast<std::int16_t>(std::lround(x * 32767.0)));
    return out;
}

std::vector<std::int16_t> ramp16(std::size_t frames, std::size_t offset)
{
    std::vector<std::int16_t> out(frames);
    for (std::size_t n = 0; n < frames; ++n)
        out[n] = static_cast<std::int16_t>((n + offset) % 30000 + 1);
    return out;
}

void writeMidi(const std::filesystem::path& path, double seconds, int note)
{
    // Format 0, 480 ticks a quarter, 120 bpm: 960 ticks a second.
    std::vector<unsigned char> track;
    // MIDI's variable-length number: 7 bits a byte, high group first, the top bit set on all but
    // the last. Groups are collected low first and then emitted backwards: 480 gives 83 60. Four
    // bytes hold at most 28 bits.
    auto varlen = [&](std::uint32_t v) {
        unsigned char buf[4];
        int n = 0;
        buf[n++] = v & 0x7F;
        while ((v >>= 7))
            buf[n++] = static_cast<unsigned char>((v & 0x7F) | 0x80);
        while (n)
            track.push_back(buf[--n]);
    };
    varlen(0);
    track.insert(track.end(), {0xC0, 80}); // a square lead: plenty of energy
    varlen(0);
    track.insert(track.end(), {0x90, static_cast<unsigned char>(note), 110});
    // The note's length is the delta before its note-off: half a second is 480 ticks.
    varlen(static_cast<std::uint32_t>(seconds * 960));
    track.insert(track.end(), {0x80, static_cast<unsigned char>(note), 0});
    varlen(0);
    // The end-of-track event, which every MIDI track must close with.
    track.insert(track.end(), {0xFF, 0x2F, 0x00});

    std::ofstream f(path, std::ios::binary);
    // The last two bytes are the 480 ticks (0x01E0). No tempo event is written, so MIDI's default
    // of 120 bpm applies.
    const unsigned char head[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write("MTrk", 4);
    const auto n = static_cast<std::uint32_t>(track.size());
    const unsigned char len[] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    f.write(reinterpret_cast<const char*>(len), 4);
    f.write(reinterpret_cast<const char*>(track.data()),
            static_cast<std::streamsize>(track.size()));
}

} // namespace test
