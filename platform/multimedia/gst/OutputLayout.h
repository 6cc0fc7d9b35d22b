#pragma once
// Where an output's samples really go. An output that the sound server made
// by splitting a card (a remap sink) is a set of that card's channels; we
// play into the card itself, so that every track on one card shares one
// stream and starts on the same sample.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mm {

// One stream's channel layout: a count and, in GStreamer's channel-mask
// terms, their positions (0: unpositioned).
struct ChannelLayout {
    int channels = 2;
    std::uint64_t mask = 0x3;

    bool operator==(const ChannelLayout&) const = default;
};

struct OutputLayout {
    std::string sink; // the sink that renders; empty: the system's default player
    // With no sink: a device another provider listed (DeviceSinks), whose
    // own element plays; empty: the system's default player.
    std::string device;
    int rate = 48000;
    ChannelLayout sinkChannels; // of that sink's stream
    ChannelLayout feed;         // what a track is converted to
    struct Tap {
        int from; // a channel of the feed
        int to;   // the channel of the sink's stream it is added to
    };
    std::vector<Tap> taps;
    double gain = 1.0; // the output's own volume, when we bypass it
    // The output chosen, where it is a split of `sink` that we bypass: its
    // volume and mute are ours to apply, and to follow. Empty otherwise.
    std::string output;
    // The sink carries its sound to another machine: its stream must hold
    // enough to ride out the network's round trips.
    bool network = false;
    // The sink is a PipeWire node: the card plays into it through
    // PipeWire's own API (`sink` is its node name).
    bool pipewire = false;
    // A PulseAudio server (or PipeWire's service) speaks for it.
    bool pulse = true;
};

// Plain stereo at 48 kHz, tapped straight through: where no sound server
// answers, and for a sink whose channels have no names.
OutputLayout plainStereoLayout();

// Splits a module's argument string ("a=1 b='x y'") into its values.
std::optional<std::string> moduleArgument(const std::string& arguments, const std::string& key);

} // namespace mm
