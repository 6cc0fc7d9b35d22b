#include "platform/multimedia/gst/LayoutMath.h"

#include <algorithm>
#include <bit>
#include <map>

namespace mm {
namespace {

constexpr int kMaxRemapDepth = 4;

// GStreamer's channel position (its bit in a channel mask) for each of the
// server's positions; kGstMono stands for GStreamer's mono, which has no bit.
constexpr int kGstMono = -2;
std::optional<int> gstPosition(int p)
{
    // Server position -> GStreamer position, both stable values of their APIs.
    static const std::map<int, int> table{
        {0, kGstMono}, // mono
        {1, 0},        // front left
        {2, 1},        // front right
        {3, 2},        // front center
        {4, 8},        // rear center
        {5, 4},        // rear left
        {6, 5},        // rear right
        {7, 3},        // LFE
        {8, 6},        // front left of center
        {9, 7},        // front right of center
        {10, 10},      // side left
        {11, 11},      // side right
        {44, 15},      // top center
        {45, 12},      // top front left
        {46, 13},      // top front right
        {47, 14},      // top front center
        {48, 16},      // top rear left
        {49, 17},      // top rear right
        {50, 20},      // top rear center
    };
    const auto it = table.find(p);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

} // namespace

std::vector<int> serverMapOf(const ChannelLayout& layout)
{
    std::vector<int> map;
    if (layout.channels == 1)
        return {0}; // mono
    if (layout.mask == 0) {
        for (int k = 0; k < layout.channels; ++k)
            map.push_back(server_position::kAux0 + k);
        return map;
    }
    // GStreamer orders positioned channels by position.
    for (int g = 0; g < 64; ++g)
        if (layout.mask >> g & 1)
            for (int p = 1; p < 64; ++p)
                if (const auto gp = gstPosition(p); gp && *gp == g) {
                    map.push_back(p);
                    break;
                }
    return map;
}

namespace {

// How a stream with the sound server's channel map `map` is laid out in
// GStreamer, and where each of the map's entries sits in its samples.
struct StreamPositions {
    ChannelLayout layout;
    std::vector<int> indexOf; // by entry of the server's map
};

std::optional<StreamPositions> streamPositions(const std::vector<int>& map)
{
    const int n = static_cast<int>(map.size());
    if (n <= 0)
        return std::nullopt;
    StreamPositions out;
    out.layout.channels = n;
    out.indexOf.resize(static_cast<std::size_t>(n));
    if (n == 1) {
        out.layout.mask = 0;
        out.indexOf[0] = 0;
        return out;
    }
    const bool allAux = std::all_of(map.begin(), map.end(), [&](int p) {
        return p >= server_position::kAux0 && p < server_position::kAux0 + n;
    });
    if (allAux) {
        // An unpositioned stream's channel k lands on the server's aux k.
        out.layout.mask = 0;
        for (int j = 0; j < n; ++j)
            out.indexOf[static_cast<std::size_t>(j)] =
                map[static_cast<std::size_t>(j)] - server_position::kAux0;
        return out;
    }
    std::uint64_t mask = 0;
    for (int j = 0; j < n; ++j) {
        const auto g = gstPosition(map[static_cast<std::size_t>(j)]);
        if (!g || *g == kGstMono || (mask >> *g & 1))
            return std::nullopt;
        mask |= std::uint64_t{1} << *g;
    }
    // GStreamer orders positioned channels by position.
    out.layout.mask = mask;
    for (int j = 0; j < n; ++j) {
        const auto g = static_cast<unsigned>(*gstPosition(map[static_cast<std::size_t>(j)]));
        out.indexOf[static_cast<std::size_t>(j)] =
            std::popcount(mask & ((std::uint64_t{1} << g) - 1));
    }
    return out;
}

// What a track for an output with this map is converted to. GStreamer
// cannot convert into unpositioned channels, so such an output gets the
// track in mono on each of them, as the sound server does with mono.
StreamPositions feedPositions(const std::vector<int>& map)
{
    if (auto p = streamPositions(map); p && (p->layout.mask != 0 || p->layout.channels == 1))
        return *p;
    StreamPositions out;
    out.layout.channels = 1;
    out.layout.mask = 0;
    out.indexOf.assign(map.size(), 0);
    return out;
}

int entryOf(const std::vector<int>& map, int p)
{
    for (std::size_t j = 0; j < map.size(); ++j)
        if (map[j] == p)
            return static_cast<int>(j);
    return -1;
}

// The card channel, as an entry of the master's map, that each of a remap
// sink's channels feeds. Nothing when the module's arguments do not say so
// plainly; the output is then played as it is.
std::optional<std::vector<int>> remapTargets(const ServerSink& remap, const ServerSink& master,
                                             const ServerModule& module)
{
    std::vector<int> masterMap = master.map;
    if (module.masterChannelMap) {
        if (module.masterChannelMap->empty())
            return std::nullopt;
        masterMap = *module.masterChannelMap;
    }
    if (masterMap.size() != remap.map.size())
        return std::nullopt;
    std::vector<int> targets;
    for (int m : masterMap) {
        const int entry = entryOf(master.map, m);
        if (entry < 0)
            return std::nullopt;
        targets.push_back(entry);
    }
    return targets;
}

OutputLayout plainLayout(const ServerSink& sink, const StreamPositions& own)
{
    OutputLayout out;
    out.sink = sink.name;
    out.rate = sink.rate;
    out.network = sink.network;
    out.sinkChannels = own.layout;
    const StreamPositions feed = feedPositions(sink.map);
    out.feed = feed.layout;
    for (std::size_t j = 0; j < sink.map.size(); ++j)
        out.taps.push_back({feed.indexOf[j], own.indexOf[j]});
    return out;
}

std::optional<OutputLayout> cardLayoutOf(const ServerFacts& facts, const std::string& name,
                                         std::string* error)
{
    const ServerSink* sink = facts.sink(name.empty() ? facts.defaultSink : name);
    if (!sink) {
        if (error)
            *error = "the sound server has no output named " + name;
        return std::nullopt;
    }
    // Follow remap sinks down to the card, composing their channel choices.
    const StreamPositions feed = feedPositions(sink->map);
    std::vector<int> entries(sink->map.size());
    for (std::size_t j = 0; j < entries.size(); ++j)
        entries[j] = static_cast<int>(j);
    const ServerSink* at = sink;
    double gain = 1.0;
    for (int depth = 0; depth < kMaxRemapDepth; ++depth) {
        const auto module = facts.modules.find(at->module);
        if (module == facts.modules.end() || module->second.name != "module-remap-sink")
            break;
        const auto masterName = moduleArgument(module->second.argument, "master");
        const ServerSink* master = masterName ? facts.sink(*masterName) : nullptr;
        if (!master)
            break;
        const auto targets = remapTargets(*at, *master, module->second);
        if (!targets || !streamPositions(master->map))
            break;
        for (int& e : entries)
            e = (*targets)[static_cast<std::size_t>(e)];
        gain *= at->gain;
        at = master;
    }
    const auto positions = streamPositions(at->map);
    if (at == sink || !positions) {
        const auto own = streamPositions(sink->map);
        if (!own) {
            // Channels we cannot name: a stereo stream, which the server
            // spreads over them as it would any other.
            OutputLayout out = plainStereoLayout();
            out.sink = sink->name;
            out.rate = sink->rate;
            out.network = sink->network;
            return out;
        }
        return plainLayout(*sink, *own);
    }
    OutputLayout out;
    out.sink = at->name;
    out.rate = at->rate;
    out.network = at->network;
    out.sinkChannels = positions->layout;
    out.feed = feed.layout;
    for (std::size_t j = 0; j < sink->map.size(); ++j)
        out.taps.push_back(
            {feed.indexOf[j], positions->indexOf[static_cast<std::size_t>(entries[j])]});
    out.gain = gain;
    out.output = sink->name;
    return out;
}

} // namespace

std::optional<OutputLayout> layoutOf(const ServerFacts& facts, const std::string& name,
                                     std::string* error)
{
    std::optional<OutputLayout> out = cardLayoutOf(facts, name, error);
    if (out) {
        out->pipewire = facts.pipewire;
        out->pulse = facts.pulse;
    }
    return out;
}

std::optional<std::string> moduleArgument(const std::string& arguments, const std::string& key)
{
    std::size_t i = 0;
    const std::size_t n = arguments.size();
    while (i < n) {
        while (i < n && arguments[i] == ' ')
            ++i;
        const std::size_t eq = arguments.find('=', i);
        if (eq == std::string::npos)
            return std::nullopt;
        const std::string name = arguments.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < n && (arguments[i] == '"' || arguments[i] == '\'')) {
            const char quote = arguments[i++];
            while (i < n && arguments[i] != quote) {
                if (arguments[i] == '\\' && i + 1 < n)
                    ++i;
                value += arguments[i++];
            }
            ++i;
        } else {
            while (i < n && arguments[i] != ' ')
                value += arguments[i++];
        }
        if (name == key)
            return value;
    }
    return std::nullopt;
}

OutputLayout plainStereoLayout()
{
    OutputLayout out;
    out.taps = {{0, 0}, {1, 1}};
    return out;
}

} // namespace mm
