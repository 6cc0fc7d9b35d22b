#pragma once
#include "platform/multimedia/MediaEngine.h"

#include <chrono>

namespace mm {

// The media engine on GStreamer: outputs are the sound server's sinks, and an
// open device is one audio-only playbin.
class GstEngine : public MediaEngine {
public:
    GstEngine();
    std::vector<OutputDevice> outputDevices() override;
    OpenResult open(const std::string& path) override;

    // How long an open may take before it fails as timed out.
    static void setOpenTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds openTimeout();
};

} // namespace mm
