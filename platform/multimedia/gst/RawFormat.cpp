/*
 * Hands out one shared system clock and builds the caps that describe raw audio of a given rate
 * and layout; the caller owns the caps returned.
 */
#include "platform/multimedia/gst/RawFormat.h"

namespace mm {

GstClock* systemClock()
{
    static GstClock* clock = gst_system_clock_obtain(); // kept for the process's life
    return clock;
}

GstCaps* rawCaps(int rate, const ChannelLayout& layout)
{
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate,
                                        "channels", G_TYPE_INT, layout.channels, nullptr);
    // Mono needs no mask; beyond that the mask gives the positions, 0 meaning unpositioned.
    if (layout.channels > 1)
        gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK,
                            static_cast<guint64>(layout.mask), nullptr);
    return caps;
}

} // namespace mm
