// Where an output's samples go, from what a sound server could say: no
// server is needed. Positions are the server's numbers (mono 0, front left
// 1, front right 2, aux k 12 + k).

#include "platform/multimedia/gst/LayoutMath.h"

#include <gtest/gtest.h>

namespace {

using mm::ServerFacts;
using mm::ServerModule;
using mm::ServerSink;

constexpr int kMono = 0, kFL = 1, kFR = 2;
constexpr int aux(int k)
{
    return 12 + k;
}

// A server with an 8-channel card of unpositioned channels, a stereo card,
// and the remap sinks each case adds.
ServerFacts server(std::vector<ServerSink> remaps, std::map<std::uint32_t, ServerModule> modules)
{
    ServerFacts f;
    f.defaultSink = "card";
    f.sinks.push_back({"card",
                       "Card",
                       {aux(0), aux(1), aux(2), aux(3), aux(4), aux(5), aux(6), aux(7)},
                       48000,
                       1,
                       1.0});
    f.sinks.push_back({"stereo", "Stereo", {kFL, kFR}, 44100, 2, 1.0});
    for (auto& r : remaps)
        f.sinks.push_back(std::move(r));
    f.modules = std::move(modules);
    f.modules[1] = {"module-null-sink", "sink_name=card", {}};
    f.modules[2] = {"module-alsa-sink", "", {}};
    f.modules[3] = {"module-tunnel-sink-new", "server=far sink=out", {}};
    return f;
}

ServerModule remap(const std::string& argument, std::optional<std::vector<int>> masterMap)
{
    return {"module-remap-sink", argument, std::move(masterMap)};
}

std::vector<std::pair<int, int>> taps(const mm::OutputLayout& l)
{
    std::vector<std::pair<int, int>> out;
    for (const auto& t : l.taps)
        out.emplace_back(t.from, t.to);
    return out;
}

} // namespace

TEST(LayoutMath, OutputsAreFollowedDownToTheirCardsChannels)
{
    using Taps = std::vector<std::pair<int, int>>;
    const ServerFacts facts = server(
        {
            {"out3", "Output 3", {kMono}, 48000, 10, 1.0},
            {"pair", "Pair 5-6", {kFL, kFR}, 48000, 11, 0.5},
            {"side", "Side", {kMono}, 48000, 12, 0.5},
            {"muted", "Muted", {kMono}, 48000, 13, 0.0},
            {"badmap", "Bad map", {kMono}, 48000, 14, 1.0},
            {"toomany", "Too many", {kMono}, 48000, 15, 1.0},
            {"odd", "Odd channels", {aux(3), aux(7)}, 48000, 2, 1.0},
            {"lost", "Lost master", {kMono}, 48000, 16, 1.0},
            {"far", "Far", {kFL, kFR}, 48000, 3, 1.0, true},
            {"farleft", "Far left", {kMono}, 48000, 17, 1.0},
        },
        {
            {10, remap("sink_name=out3 master=card master_channel_map=aux2 channel_map=mono",
                       std::vector<int>{aux(2)})},
            // A quoted property first: what follows must still be read.
            {11, remap("sink_name=pair sink_properties=\"device.description='Pair 5-6'\" "
                       "master=card master_channel_map=aux4,aux5",
                       std::vector<int>{aux(4), aux(5)})},
            {12, remap("sink_name=side master=pair master_channel_map=front-right",
                       std::vector<int>{kFR})},
            {13, remap("master=card master_channel_map=aux6", std::vector<int>{aux(6)})},
            {14, remap("master=card master_channel_map=nonsense", std::vector<int>{})},
            {15,
             remap("master=card master_channel_map=aux0,aux1", std::vector<int>{aux(0), aux(1)})},
            {16, remap("master=gone master_channel_map=aux0", std::vector<int>{aux(0)})},
            {17, remap("master=far master_channel_map=front-left", std::vector<int>{kFL})},
        });
    const struct {
        const char* output;
        std::string sink;
        int sinkChannels;
        int feedChannels;
        Taps taps;
        double gain;
    } cases[] = {
        {"", "card", 8, 1, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}, 1.0},
        {"stereo", "stereo", 2, 2, {{0, 0}, {1, 1}}, 1.0},
        {"out3", "card", 8, 1, {{0, 2}}, 1.0},
        {"pair", "card", 8, 2, {{0, 4}, {1, 5}}, 0.5},
        // Chained: the right of a pair that is itself aux4, aux5 of the card.
        {"side", "card", 8, 1, {{0, 5}}, 0.25},
        {"muted", "card", 8, 1, {{0, 6}}, 0.0},
        // What cannot be followed plainly is played as it is.
        {"badmap", "badmap", 1, 1, {{0, 0}}, 1.0},
        {"toomany", "toomany", 1, 1, {{0, 0}}, 1.0},
        {"lost", "lost", 1, 1, {{0, 0}}, 1.0},
        // Channels that cannot be named: a stereo stream the server spreads.
        {"odd", "odd", 2, 2, {{0, 0}, {1, 1}}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::string error;
        const auto l = mm::layoutOf(facts, c.output, &error);
        ASSERT_TRUE(l) << error;
        EXPECT_EQ(l->sink, c.sink);
        EXPECT_EQ(l->sinkChannels.channels, c.sinkChannels);
        EXPECT_EQ(l->feed.channels, c.feedChannels);
        EXPECT_EQ(taps(*l), c.taps);
        EXPECT_DOUBLE_EQ(l->gain, c.gain);
    }
    // The card's own channels have no positions; the stereo card's do.
    EXPECT_EQ(mm::layoutOf(facts, "out3", nullptr)->sinkChannels.mask, 0u);
    EXPECT_EQ(mm::layoutOf(facts, "stereo", nullptr)->sinkChannels.mask, 0x3u);
    EXPECT_EQ(mm::layoutOf(facts, "stereo", nullptr)->rate, 44100);
    // A tunnel to another machine, and a split of it, hold more than a card.
    EXPECT_TRUE(mm::layoutOf(facts, "far", nullptr)->network);
    EXPECT_TRUE(mm::layoutOf(facts, "farleft", nullptr)->network);
    EXPECT_FALSE(mm::layoutOf(facts, "out3", nullptr)->network);

    std::string error;
    EXPECT_FALSE(mm::layoutOf(facts, "nowhere", &error));
    EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
}

TEST(LayoutMath, ModuleArgumentsAreReadAsTheServerWritesThem)
{
    const std::string args = "sink_name=pair sink_properties=\"device.description='Pair 5-6'\" "
                             "master='my card' note=\"a \\\"quoted\\\" word\" remix=no";
    const struct {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"sink_name", "pair"}, {"sink_properties", "device.description='Pair 5-6'"},
        {"master", "my card"}, {"note", "a \"quoted\" word"},
        {"remix", "no"},       {"absent", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mm::moduleArgument(args, c.key), c.value) << c.key;
}
