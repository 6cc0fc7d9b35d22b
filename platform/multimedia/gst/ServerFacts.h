#pragma once
// What the sound server says about its outputs, as plain data: what the
// layout arithmetic works from. Channel positions are the server's own
// numbers (PulseAudio's pa_channel_position_t, a value of its protocol).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mm {

namespace server_position {
constexpr int kMono = 0;
constexpr int kAux0 = 12; // aux0 .. aux31
constexpr int kAuxCount = 32;
} // namespace server_position

struct ServerSink {
    std::string name;
    std::string description;
    std::vector<int> map; // the position of each of its channels
    int rate = 0;
    std::uint32_t module = UINT32_MAX; // the module that made it
    double gain = 1.0;                 // its own volume; 0 when muted
    bool network = false;              // it carries its sound to another machine
};

struct ServerModule {
    std::string name;
    std::string argument;
    // A remap sink's master_channel_map, as the server parses it: nothing
    // when it has none; an empty map when it does not parse.
    std::optional<std::vector<int>> masterChannelMap;
};

struct ServerFacts {
    std::string serverName; // as the server calls itself
    // The server is this machine's PipeWire (itself, or its PulseAudio
    // service): cards play through PipeWire's own API.
    bool pipewire = false;
    bool pulse = true; // they came from a PulseAudio server, not PipeWire itself
    std::string defaultSink;
    std::vector<ServerSink> sinks; // in the server's own order
    std::map<std::uint32_t, ServerModule> modules;

    const ServerSink* sink(const std::string& name) const
    {
        for (const ServerSink& s : sinks)
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

} // namespace mm
