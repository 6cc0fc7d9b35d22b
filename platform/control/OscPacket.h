#pragma once
// OSC 1.0 packets (a message, or a bundle of messages and bundles) read from
// one datagram. Pure logic: no Qt, no sockets; tested from tables and fuzzed.
// A datagram is taken whole or not at all: one fault anywhere drops it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace control::osc {

// Our messages are a few dozen bytes; a controller's bundle of them fits
// many times over.
constexpr std::size_t kMaxDatagram = 4096;
// A bundle in a bundle ... this many deep at most.
constexpr int kMaxBundleDepth = 8;

struct Argument {
    char type = 0;     // its type tag: i f s b h t d S c r m T F N I
    double number = 0; // i h f d c as a number, T 1, F 0
    bool numeric = false;
    std::string text; // s and S
};

struct Message {
    std::string address;
    std::vector<Argument> arguments; // array brackets are checked and left out
};

enum class Fault { None, TooLong, NotOsc, TooDeep };

struct Packet {
    Fault fault = Fault::None;
    std::string why;               // what was wrong, for the log
    std::vector<Message> messages; // in their order in the datagram
};

Packet parse(const std::uint8_t* data, std::size_t size);

// A message as a sender would put it on the wire (for tests and tools):
// arguments of the types i, f, s, T, F only.
std::vector<std::uint8_t> encode(const Message& message);
// A bundle (time tag "at once") of elements already encoded.
std::vector<std::uint8_t> encodeBundle(const std::vector<std::vector<std::uint8_t>>& elements);

} // namespace control::osc
