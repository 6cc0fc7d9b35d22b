#pragma once
// Where an output's samples go, worked out from what the server said. Pure
// logic: no libpulse, no GStreamer; tested from tables.

#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/ServerFacts.h"

#include <optional>
#include <string>
#include <vector>

namespace mm {

// The layout of output `name` (empty: the server's default). Nothing, with
// the reason in `error`, when the server has no such output.
std::optional<OutputLayout> layoutOf(const ServerFacts& facts, const std::string& name,
                                     std::string* error);

// The sound server's channel positions of a stream laid out as `layout`,
// in its channels' order.
std::vector<int> serverMapOf(const ChannelLayout& layout);

} // namespace mm
