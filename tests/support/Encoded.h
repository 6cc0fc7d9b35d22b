#pragma once
// Files made by GStreamer's own encoders and muxers, as users' files are.

#include <filesystem>
#include <string>

namespace test {

// Runs `pipeline` (gst-launch syntax, ending before the file sink) into
// `path` until it ends. False, with nothing written, when it fails.
bool encode(const std::filesystem::path& path, const std::string& pipeline);

} // namespace test
