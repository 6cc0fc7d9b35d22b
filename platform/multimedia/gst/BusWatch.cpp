/*
 * Turns read readiness on a GStreamer bus's descriptor into a Qt callback, and extracts text from
 * error messages.
 */
#include "platform/multimedia/gst/BusWatch.h"

namespace mm {

BusWatch::BusWatch(GstBus* bus, std::function<void()> onMessages)
    : bus_(GST_BUS(gst_object_ref(bus)))
{
    GPollFD fd{};
    gst_bus_get_pollfd(bus_.get(), &fd);
    notifier_ = std::make_unique<QSocketNotifier>(fd.fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [callback = std::move(onMessages)] { callback(); });
}

// Members are destroyed in reverse order: the notifier stops watching before the bus reference
// goes.
BusWatch::~BusWatch() = default;

std::string errorText(GstMessage* message, const std::string& fallback)
{
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    // Owns the parsed error, freeing it once the returned string has copied its text.
    GErrorRef error(raw);
    return error && error->message ? error->message : fallback;
}

} // namespace mm
