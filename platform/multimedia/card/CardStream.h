#pragma once
// A card's stream to its server, carrying what its engine renders, on an
// audio thread of its own. The window's thread queues commands on the
// engine and wakes the stream; the reaper's thread shuts it down.

#include "platform/multimedia/card/CardEngine.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace mm {

class CardStream {
public:
    virtual ~CardStream() = default;

    // Window's thread.
    CardEngine& engine() { return *engine_; }
    // Window's thread, after publishing commands: the audio thread runs soon.
    virtual void wake() = 0;
    // Window's thread, now and then: a stream that hears its server there
    // looks.
    virtual void poll() {}
    // Any thread. The stream broke; why, as the server said.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::string failure() const { return failed() ? std::string(failure_.data()) : std::string(); }
    // The reaper's thread: ends the audio thread, waiting as long as the
    // server does.
    virtual void shutDown() = 0;

protected:
    // Audio thread: says once why the stream broke; later reasons are kept
    // out. The text is copied into room made beforehand.
    void fail(const char* why)
    {
        if (failed())
            return;
        std::strncpy(failure_.data(), why ? why : "unknown error", failure_.size() - 1);
        failed_.store(true, std::memory_order_release);
    }
    std::unique_ptr<CardEngine> engine_;

private:
    std::array<char, 256> failure_{};
    std::atomic<bool> failed_{false};
};

} // namespace mm
