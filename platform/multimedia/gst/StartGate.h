#pragma once
// Tracks started together wait behind one gate, which opens once every one
// of them has been asked to start (when the event loop next runs), or by
// itself at `latest` should the loop be held up. Times are nanoseconds on
// the clock the mixer is given.

#include <atomic>
#include <cstdint>

namespace mm {

struct StartGate {
    std::atomic<bool> open{false};
    std::uint64_t latest = 0;
    bool isOpen(std::uint64_t now) const { return open || now >= latest; }
};

} // namespace mm
