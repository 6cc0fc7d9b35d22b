#pragma once
// A card's stream on PipeWire's own API (pw_stream): the server's graph
// calls it for exactly one quantum when that is due, in the data thread of
// this process, and it renders that quantum there. Nothing is queued ahead
// of the graph, so nothing needs rendering again: what the user asks takes
// effect at the next quantum, or at the instant shared by several cards.
//
// Threads: the window's thread opens the stream (waiting for none of the
// server's answers: it is ready once the graph first runs it) and queues
// commands on its engine; the stream's own loop thread hears the server
// (states, errors); PipeWire's data thread of this stream calls process(),
// the audio path; the reaper's thread shuts it down.

#include "platform/multimedia/card/CardStream.h"
#include "platform/multimedia/gst/OutputLayout.h"

#include <memory>
#include <string>

namespace mm {

// The quantum a card asks the graph for, in frames at 48 kHz (scaled to
// its rate): 21.3 ms, PipeWire's own default. With 256 (5.3 ms) and 512 a
// loaded machine left holes where the card's thread woke a quantum late;
// TAMBREL_QUANTUM asks for another (32 to 8192) where the machine allows.
constexpr int kPipeWireQuantum = 1024;

// Opens the card's stream into node `layout.sink`; it becomes ready once
// the graph runs it. Nothing, with the reason in `error`, when it cannot
// even ask (no PipeWire here). Window's thread.
std::unique_ptr<CardStream> openPwCardStream(const OutputLayout& layout, int fadeFrames,
                                             std::string* error);

} // namespace mm
