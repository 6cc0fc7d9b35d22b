#pragma once
// The raw sample format between our decoders and our card streams, and the
// clock that start instants are reckoned on.

#include "platform/multimedia/gst/OutputLayout.h"

#include <gst/gst.h>

namespace mm {

// The system's monotonic clock, kept for the process's life.
GstClock* systemClock();

// Caps for interleaved 16-bit samples in `layout`.
GstCaps* rawCaps(int rate, const ChannelLayout& layout);

} // namespace mm
