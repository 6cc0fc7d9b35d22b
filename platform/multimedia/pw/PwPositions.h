#pragma once
// PipeWire's channel positions beside the sound server's numbers that the
// layout arithmetic works in (ServerFacts.h). Pure: a table, no PipeWire.

#include <cstdint>

namespace mm {

// The server's number for PipeWire's position `spa` of channel `index`
// (a channel PipeWire cannot name becomes aux `index`, as a card in a pro
// audio profile has).
int serverPositionOf(std::uint32_t spa, int index);
// PipeWire's position for the server's number; 0 (unknown) where none.
std::uint32_t spaPositionOf(int server);

} // namespace mm
