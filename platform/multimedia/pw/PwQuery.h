#pragma once
// Asking PipeWire itself for its outputs, within a bound: where no
// PulseAudio server answers, the catalogue and each output's channels come
// from here, and its cards play through PipeWire's own API.

#include "platform/multimedia/gst/ServerFacts.h"

#include <string>

namespace mm {

enum class ServerAnswer;

// Sets libpipewire up for this process, once. Any thread.
void usePipeWire();

// Whether this process can reach PipeWire's own API: its socket where
// libpipewire looks for it, and the client's configuration that
// libpipewire needs to start (pipewire-bin). Why not, where not. Looks at
// files only. Any thread.
bool pipeWireAtHand(std::string* why);

// PipeWire's audio sinks (in the order they were made), their channels and
// its default sink. Absent where no PipeWire runs for this user (no socket
// in the runtime folder), Silent where one does and does not answer
// within the bound. Any thread but an audio one.
ServerAnswer askPipeWire(ServerFacts& facts, std::string* error);

} // namespace mm
