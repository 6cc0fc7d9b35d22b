#pragma once
#include "platform/multimedia/MediaEngine.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace mm {

class MixerRegistry;
struct OpenJob;

// The media engine on GStreamer: outputs are the sound server's sinks, an
// open device is one audio-only playbin, and tracks on one card are mixed
// into one stream.
class GstEngine : public MediaEngine {
public:
    GstEngine();
    // Waits, within a bound, for the card streams being torn down.
    ~GstEngine() override;
    std::vector<OutputDevice> outputDevices() override;
    OpenResult open(const std::string& path) override;

    // How long an open may take before it fails as timed out.
    static void setOpenTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds openTimeout();

private:
    void joinExited();

    struct Worker {
        std::shared_ptr<OpenJob> job;
        std::thread thread;
    };
    std::shared_ptr<MixerRegistry> mixers_;
    std::vector<Worker> workers_; // the open workers, owned and joined; UI thread
};

} // namespace mm
