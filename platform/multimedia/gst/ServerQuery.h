#pragma once
// Asking the sound server (libpulse), always within a bound, and the client
// name under which our card streams connect to it.

#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/ServerFacts.h"

#include <optional>
#include <string>
#include <vector>

namespace mm {

struct ServerOutput {
    std::string name;        // its stable name
    std::string description; // what the user sees
};

enum class ServerAnswer {
    Answered,
    Absent, // no server there (refused, no socket)
    Silent, // a server there that did not answer in time (stalled)
};

// What the server says of its outputs and modules, in one round.
ServerAnswer askServer(ServerFacts& facts, std::string* error);

// The server's outputs, in its own order.
ServerAnswer listOutputs(std::vector<ServerOutput>& outputs, std::string* error);

// Where output `sinkName` (empty: the default output) plays. Nothing when
// no server answers or it has no such output; `error` then says why, and
// `answer`, when given, whether a server was there at all.
std::optional<OutputLayout> describeOutput(const std::string& sinkName, std::string* error,
                                           ServerAnswer* answer = nullptr);

// pulsesink shares one server connection per client name, and keeps using
// it after the server has gone. Each loss of the server moves new streams
// to a fresh name, so they connect anew once it is back.
std::string clientName();
void connectAfresh();

} // namespace mm
