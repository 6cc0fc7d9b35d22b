/*
 * Takes a snapshot of the PulseAudio server's default sink, sinks and modules, and works out from
 * it how a player's channels reach the channels of a sink. listOutputs and describeOutput each
 * open a fresh PulseQuery whose callbacks fill a ServerFacts, and the connection plays no part in
 * the layout work that follows. layoutOf then walks from the chosen sink down through remap sinks
 * to the one that carries the sound, composing channel choices and volumes on the way. Its result
 * pairs channels of the converted track with channels of the stream sent to that sink, both
 * numbered in GStreamer's order.
 */
#include "platform/multimedia/OutputLayout.h"

#include <gst/audio/audio.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <map>
#include <memory>

namespace mm {
namespace {

// One bound for a whole collect(), connecting and all three requests together, not for each of
// them.
constexpr auto kQueryBound = std::chrono::seconds(2);
// Ends the walk in layoutOf even if sinks name each other as master; a longer chain is played on
// the fourth master reached.
constexpr int kMaxRemapDepth = 4;

// Copies of what onSink is handed, because the server's structures last only for the length of the
// callback.
struct SinkFacts {
    std::string name;
    std::string description;
    pa_channel_map map{};
    int rate = 0;
    // A sink that no module owns keeps an index absent from ServerFacts::modules, so layoutOf
    // takes it as the end of the chain.
    std::uint32_t module = PA_INVALID_INDEX;
    // Linear, and 0 for a muted sink. It counts only when layoutOf passes the sink by; the server
    // applies the volume of the sink actually played on.
    double gain = 1.0;
};

struct ModuleFacts {
    std::string name;
    std::string argument;
};

struct ServerFacts {
    std::string defaultSink;
    std::vector<SinkFacts> sinks;
    // Keyed by the server's module index, the same number SinkFacts::module holds.
    std::map<std::uint32_t, ModuleFacts> modules;

    // The pointer leads into the sinks vector, so it holds only while that vector is left
    // unchanged. Null when no sink has the name.
    const SinkFacts* sink(const std::string& name) const
    {
        for (const SinkFacts& s : sinks)
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

// One short-lived connection on its own main loop, driven here with a
// deadline, so a server that stops answering cannot hold us.
class PulseQuery {
public:
    PulseQuery() : loop_(pa_mainloop_new())
    {
        if (loop_)
            context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tambrel");
    }
    ~PulseQuery()
    {
        // The context runs on the loop's API, so it has to go before the loop does.
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_mainloop_free(loop_);
    }
    // The callbacks carry this object's address, and a copy would free the same loop and context
    // again.
    PulseQuery(const PulseQuery&) = delete;
    PulseQuery& operator=(const PulseQuery&) = delete;

    // True only when the server has answered all three requests; after a false, facts may be
    // partly filled.
    bool collect(ServerFacts& facts, std::string* error)
    {
        deadline_ = std::chrono::steady_clock::now() + kQueryBound;
        // NOAUTOSPAWN keeps the question from starting a server where none is running.
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(error);
        while (true) {
            // The state moves on only while step() dispatches events, so it is read afresh after
            // each step.
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(s) || !step())
                return fail(error);
        }
        // Must be set before the first request, since the callbacks write through it.
        facts_ = &facts;
        return run(pa_context_get_server_info(context_, onServer, this)) &&
                       run(pa_context_get_sink_info_list(context_, onSink, this)) &&
                       run(pa_context_get_module_info_list(context_, onModule, this))
                   ? true
                   : fail(error);
    }

    // The server was there but did not answer within the bound.
    bool silent() const { return silent_; }

private:
    // Runs one round of the loop, waiting no longer than what is left of the deadline. The early
    // return matters twice: it records the silence, and it keeps a negative timeout, which means
    // wait for ever, from reaching prepare.
    bool step()
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            silent_ = true;
            return false;
        }
        return pa_mainloop_prepare(loop_, static_cast<int>(left.count())) >= 0 &&
               pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
    }

    // Takes over the caller's reference to op and drops it on each path; a null op means the
    // request could not be made.
    bool run(pa_operation* op)
    {
        if (!op)
            return false;
        bool ok = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            if (!step()) {
                // Once cancelled, the operation no longer calls back into this object.
                pa_operation_cancel(op);
                ok = false;
                break;
            }
        pa_operation_unref(op);
        // A lost connection also ends the operation, so no longer running is not proof of an
        // answer; the context has to be still good.
        return ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }

    // Gives false so that callers can return it directly. An error code of zero means the library
    // saw nothing go wrong, which leaves our own deadline as the cause.
    bool fail(std::string* error)
    {
        if (error) {
            const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
            *error = code ? pa_strerror(code) : "the sound server did not answer in time";
        }
        return false;
    }

    static void onServer(pa_context*, const pa_server_info* info, void* self)
    {
        if (info && info->default_sink_name)
            static_cast<PulseQuery*>(self)->facts_->defaultSink = info->default_sink_name;
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
    {
        // The list ends with an extra call that has eol set and no sink; an error is reported
        // through eol too.
        if (eol || !info)
            return;
        SinkFacts s;
        s.name = info->name ? info->name : "";
        s.description = info->description ? info->description : s.name;
        s.map = info->channel_map;
        s.rate = static_cast<int>(info->sample_spec.rate);
        s.module = info->owner_module;
        // The average over the channels stands for the sink, so its balance is not carried over.
        // The server's scale is cubic: a volume of 50% becomes a gain of 0.125.
        s.gain = info->mute ? 0.0 : pa_sw_volume_to_linear(pa_cvolume_avg(&info->volume));
        static_cast<PulseQuery*>(self)->facts_->sinks.push_back(std::move(s));
    }

    static void onModule(pa_context*, const pa_module_info* info, int eol, void* self)
    {
        if (eol || !info)
            return;
        static_cast<PulseQuery*>(self)->facts_->modules[info->index] =
            ModuleFacts{info->name ? info->name : "", info->argument ? info->argument : ""};
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    ServerFacts* facts_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool silent_ = false;
};

// Nothing for positions without a counterpart in the table, such as the aux channels, which
// streamPositions treats apart.
std::optional<GstAudioChannelPosition> gstPosition(pa_channel_position_t p)
{
    static const std::map<pa_channel_position_t, GstAudioChannelPosition> table{
        {PA_CHANNEL_POSITION_MONO, GST_AUDIO_CHANNEL_POSITION_MONO},
        {PA_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT},
        {PA_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
        {PA_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER},
        {PA_CHANNEL_POSITION_REAR_CENTER, GST_AUDIO_CHANNEL_POSITION_REAR_CENTER},
        {PA_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT},
        {PA_CHANNEL_POSITION_REAR_RIGHT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
        {PA_CHANNEL_POSITION_LFE, GST_AUDIO_CHANNEL_POSITION_LFE1},
        {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER},
        {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
         GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER},
        {PA_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT},
        {PA_CHANNEL_POSITION_SIDE_RIGHT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT},
        {PA_CHANNEL_POSITION_TOP_CENTER, GST_AUDIO_CHANNEL_POSITION_TOP_CENTER},
        {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT},
        {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT},
        {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER},
        {PA_CHANNEL_POSITION_TOP_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT},
        {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT},
        {PA_CHANNEL_POSITION_TOP_REAR_CENTER, GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER},
    };
    const auto it = table.find(p);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// How a stream with the sound server's channel map `map` is laid out in
// GStreamer, and where each of the map's entries sits in its samples.
struct StreamPositions {
    ChannelLayout layout;
    std::vector<int> indexOf; // by entry of the server's map
};

// Knows three kinds of map: a single channel, all aux, and all positioned. Nothing comes back for
// an empty map, a mix of kinds, or a position that occurs twice.
std::optional<StreamPositions> streamPositions(const pa_channel_map& map)
{
    const int n = map.channels;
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
    // Each aux number must be below n because it becomes a sample index: aux0 with aux5 in a
    // two-channel map is refused here, and then by the position table as well.
    const bool allAux = std::all_of(map.map, map.map + n, [&](pa_channel_position_t p) {
        return p >= PA_CHANNEL_POSITION_AUX0 && p < PA_CHANNEL_POSITION_AUX0 + n;
    });
    if (allAux) {
        // An unpositioned stream's channel k lands on the server's aux k.
        out.layout.mask = 0;
        // A map of aux1, aux0 gives the indexes 1, 0.
        for (int j = 0; j < n; ++j)
            out.indexOf[static_cast<std::size_t>(j)] = map.map[j] - PA_CHANNEL_POSITION_AUX0;
        return out;
    }
    std::uint64_t mask = 0;
    for (int j = 0; j < n; ++j) {
        const auto g = gstPosition(map.map[j]);
        // Mono's value is negative in GStreamer, so it has to be ruled out before the shift.
        if (!g || *g == GST_AUDIO_CHANNEL_POSITION_MONO || (mask >> *g & 1))
            return std::nullopt;
        mask |= std::uint64_t{1} << *g;
    }
    // GStreamer orders positioned channels by position.
    out.layout.mask = mask;
    // A second pass, as the mask must be complete first. An index is the number of used positions
    // below its own: front-left, front-right, rear-left, rear-right, front-center, lfe gives 0, 1,
    // 4, 5, 2, 3.
    for (int j = 0; j < n; ++j) {
        const auto g = static_cast<unsigned>(*gstPosition(map.map[j]));
        out.indexOf[static_cast<std::size_t>(j)] =
            std::popcount(mask & ((std::uint64_t{1} << g) - 1));
    }
    return out;
}

// What a track for an output with this map is converted to. GStreamer
// cannot convert into unpositioned channels, so such an output gets the
// track in mono on each of them, as the sound server does with mono.
StreamPositions feedPositions(const pa_channel_map& map)
{
    // A mask of 0 with several channels is the all-aux case, which goes to the mono feed below
    // along with maps that have no layout.
    if (auto p = streamPositions(map); p && (p->layout.mask != 0 || p->layout.channels == 1))
        return *p;
    StreamPositions out;
    out.layout.channels = 1;
    out.layout.mask = 0;
    out.indexOf.assign(static_cast<std::size_t>(map.channels), 0);
    return out;
}

int entryOf(const pa_channel_map& map, pa_channel_position_t p)
{
    for (int j = 0; j < map.channels; ++j)
        if (map.map[j] == p)
            return j;
    return -1;
}

// The card channel, as an entry of the master's map, that each of a remap
// sink's channels feeds. Nothing when the module's arguments do not say so
// plainly; the output is then played as it is.
std::optional<std::vector<int>> remapTargets(const SinkFacts& remap, const SinkFacts& master,
                                             const std::string& arguments)
{
    // Without a master_channel_map argument, the remap sink's channel j feeds the master's channel
    // j.
    pa_channel_map masterMap = master.map;
    if (auto m = moduleArgument(arguments, "master_channel_map")) {
        if (!pa_channel_map_parse(&masterMap, m->c_str()))
            return std::nullopt;
    }
    // The two maps are paired entry by entry, so they must be equally long.
    if (masterMap.channels != remap.map.channels)
        return std::nullopt;
    std::vector<int> targets;
    for (int j = 0; j < masterMap.channels; ++j) {
        // Looked up in the master's real map: rear-left, rear-right on a card of front-left,
        // front-right, rear-left, rear-right gives 2, 3.
        const int entry = entryOf(master.map, masterMap.map[j]);
        if (entry < 0)
            return std::nullopt;
        targets.push_back(entry);
    }
    return targets;
}

// Both index lists come from the same map and differ only for several aux channels, where the feed
// is mono: two of them get the taps {0, 0} and {0, 1}.
OutputLayout plainLayout(const SinkFacts& sink, const StreamPositions& own)
{
    OutputLayout out;
    out.sink = sink.name;
    out.rate = sink.rate;
    out.sinkChannels = own.layout;
    const StreamPositions feed = feedPositions(sink.map);
    out.feed = feed.layout;
    for (int j = 0; j < sink.map.channels; ++j)
        out.taps.push_back(
            {feed.indexOf[static_cast<std::size_t>(j)], own.indexOf[static_cast<std::size_t>(j)]});
    return out;
}

std::optional<OutputLayout> layoutOf(const ServerFacts& facts, const std::string& name,
                                     std::string* error)
{
    const SinkFacts* sink = facts.sink(name.empty() ? facts.defaultSink : name);
    if (!sink) {
        if (error)
            *error = "the sound server has no output named " + name;
        return std::nullopt;
    }
    // Follow remap sinks down to the card, composing their channel choices.
    const StreamPositions feed = feedPositions(sink->map);
    // entries[j] is the entry of at's map that the chosen sink's channel j ends up on; it starts
    // out as itself.
    std::vector<int> entries(static_cast<std::size_t>(sink->map.channels));
    for (int j = 0; j < sink->map.channels; ++j)
        entries[static_cast<std::size_t>(j)] = j;
    const SinkFacts* at = sink;
    double gain = 1.0;
    for (int depth = 0; depth < kMaxRemapDepth; ++depth) {
        // Each break below leaves at on the last sink whose routing was understood, and the server
        // does the rest from there.
        const auto module = facts.modules.find(at->module);
        if (module == facts.modules.end() || module->second.name != "module-remap-sink")
            break;
        const auto masterName = moduleArgument(module->second.argument, "master");
        const SinkFacts* master = masterName ? facts.sink(*masterName) : nullptr;
        if (!master)
            break;
        const auto targets = remapTargets(*at, *master, module->second.argument);
        // Refusing a master that has no layout here means that, once at has moved, the lookup
        // after the loop succeeds.
        if (!targets || !streamPositions(master->map))
            break;
        // With entries 0, 1 and targets 2, 3 the result is 2, 3; a further level with targets 1,
        // 0, 3, 2 turns that into 3, 2.
        for (int& e : entries)
            e = (*targets)[static_cast<std::size_t>(e)];
        // Taken before at moves on, so it counts the sinks passed by and leaves out the one played
        // on. One muted sink on the way makes the whole gain 0.
        gain *= at->gain;
        at = master;
    }
    const auto positions = streamPositions(at->map);
    if (at == sink || !positions) {
        const auto own = streamPositions(sink->map);
        if (!own) {
            // Channels we cannot name: a stereo stream, which the server
            // spreads over them as it would any other.
            OutputLayout out = defaultPlayerLayout();
            out.sink = sink->name;
            out.rate = sink->rate;
            return out;
        }
        return plainLayout(*sink, *own);
    }
    OutputLayout out;
    // The sink reached at the end of the walk, not the one asked for; the skipped sinks' work is
    // done by the taps and the gain.
    out.sink = at->name;
    out.rate = at->rate;
    out.sinkChannels = positions->layout;
    out.feed = feed.layout;
    // A stereo remap sink on the rear pair of a card mapped front-left, front-right, rear-left,
    // rear-right, front-center, lfe has entries 2, 3, which sit at samples 4, 5: the taps are {0,
    // 4} and {1, 5}.
    for (int j = 0; j < sink->map.channels; ++j)
        out.taps.push_back(
            {feed.indexOf[static_cast<std::size_t>(j)],
             positions->indexOf[static_cast<std::size_t>(entries[static_cast<std::size_t>(j)])]});
    out.gain = gain;
    return out;
}

} // namespace

// Reads the key=value words of a module's argument line in order and returns the first value whose
// name is key.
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
        // A quoted value is consumed whole, so spaces and equals signs inside it are not taken for
        // further arguments.
        if (i < n && (arguments[i] == '"' || arguments[i] == '\'')) {
            const char quote = arguments[i++];
            while (i < n && arguments[i] != quote) {
                // A backslash makes the next character literal, even the closing quote.
                if (arguments[i] == '\\' && i + 1 < n)
                    ++i;
                value += arguments[i++];
            }
            // Steps over the closing quote. If there was none, i ends up past n, and the outer
            // loop stops.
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

OutputLayout defaultPlayerLayout()
{
    OutputLayout out;
    out.taps = {{0, 0}, {1, 1}};
    return out;
}

ServerAnswer listOutputs(std::vector<ServerOutput>& outputs, std::string* error)
{
    ServerFacts facts;
    PulseQuery query;
    // outputs is left as it was when the query fails. Silent means the deadline ran out; each
    // other failure counts as Absent.
    if (!query.collect(facts, error))
        return query.silent() ? ServerAnswer::Silent : ServerAnswer::Absent;
    outputs.clear();
    for (const SinkFacts& sink : facts.sinks)
        outputs.push_back({sink.name, sink.description});
    return ServerAnswer::Answered;
}

std::optional<OutputLayout> describeOutput(const std::string& sinkName, std::string* error,
                                           ServerAnswer* answer)
{
    ServerFacts facts;
    PulseQuery query;
    const bool answered = query.collect(facts, error);
    // Set before the layout is worked out, so Answered together with an empty result means the
    // server replied but has no such sink.
    if (answer)
        *answer = answered ? ServerAnswer::Answered
                           : (query.silent() ? ServerAnswer::Silent : ServerAnswer::Absent);
    if (!answered)
        return std::nullopt;
    return layoutOf(facts, sinkName, error);
}

} // namespace mm
