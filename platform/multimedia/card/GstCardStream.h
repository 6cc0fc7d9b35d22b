#pragma once
// A card's stream where no PulseAudio server answers: a GStreamer sink of
// another provider (an ALSA or PipeWire device, or the system's default
// player) fed a chunk at a time from its streaming thread. It holds what
// that sink holds, and renders nothing again: what is asked is heard at
// the end of that queue.
//
// Threads: the window's thread opens it and queues commands; the sink's
// streaming thread renders (need-data); the reaper's thread shuts it down.

#include "platform/multimedia/card/CardStream.h"
#include "platform/multimedia/gst/OutputLayout.h"

#include <memory>
#include <string>

namespace mm {

std::unique_ptr<CardStream> openGstCardStream(const OutputLayout& layout, int fadeFrames,
                                              std::string* error);

} // namespace mm
