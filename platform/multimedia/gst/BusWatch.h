#pragma once
// A pipeline's bus heard on the UI thread: a notifier on the bus's poll fd
// calls `onMessages`, which drains the bus itself (pop until empty). One
// class for every pipeline that the UI thread listens to.

#include "platform/multimedia/gst/GstHandles.h"

#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>

namespace mm {

class BusWatch {
public:
    // UI thread.
    BusWatch(GstBus* bus, std::function<void()> onMessages);
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

private:
    // Held while its poll fd is watched, so the fd cannot close under it.
    GstRef<GstBus> bus_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The text of an error message, or `fallback` when it has none.
std::string errorText(GstMessage* message, const std::string& fallback = "unknown error");

} // namespace mm
