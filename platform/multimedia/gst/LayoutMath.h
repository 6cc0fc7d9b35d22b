#pragma once
// Where an output's samples go, worked out from what the server said. Pure
// logic: no libpulse, no GStreamer; tested from tables.

#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/ServerFacts.h"

#include <optional>
#include <string>

namespace mm {

// The layout of output `name` (empty: the server's default). Nothing, with
// the reason in `error`, when the server has no such output.
std::optional<OutputLayout> layoutOf(const ServerFacts& facts, const std::string& name,
                                     std::string* error);

} // namespace mm
