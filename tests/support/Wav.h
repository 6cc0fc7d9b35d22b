#pragma once
// Sound files made by the tests themselves, so no fixtures are checked in.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace test {

// 16-bit PCM; `samples` is interleaved.
void writeWav16(const std::filesystem::path& path, int rate, int channels,
                const std::vector<std::int16_t>& samples);
// Mono samples in [-1, 1] written in the given format, copied to every channel.
void writeWav(const std::filesystem::path& path, int rate, int channels, int bits, bool isFloat,
              const std::vector<double>& mono);

std::vector<std::int16_t> tone16(double hz, double seconds, int rate = 48000,
                                 double amplitude = 0.5);
std::vector<double> tone(double hz, double seconds, int rate = 48000, double amplitude = 0.5);
// Sample n is (n + offset) mod 30000 + 1: any sample skipped or repeated
// shows, and so does the offset that marks a track.
std::vector<std::int16_t> ramp16(std::size_t frames, std::size_t offset = 0);

// A one-note General MIDI file, `seconds` long.
void writeMidi(const std::filesystem::path& path, double seconds, int note = 69);

} // namespace test
