/*
 * Asks the sound server for its default output, sinks and modules over a short libpulse
 * connection, and turns to PipeWire's own API when no PulseAudio server answers. listOutputs and
 * describeOutput each start from empty facts and go through askServer, so no answer is cached
 * here. The libpulse callbacks run on the calling thread, while step() dispatches the loop, and so
 * fill the facts without a lock. What outlives a query is the connection generation behind
 * clientName and the flags that keep the log from repeating itself.
 */
#include "platform/multimedia/gst/ServerQuery.h"

#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/pw/PwQuery.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

namespace mm {
namespace {

// One budget for the connection and all three requests together: if connecting takes 1.5 s, the
// requests share the 0.5 s left.
constexpr auto kQueryBound = std::chrono::seconds(2);

std::vector<int> positions(const pa_channel_map& map)
{
    // The map's array has a fixed size; only its first `channels` entries mean anything.
    return std::vector<int>(map.map, map.map + map.channels);
}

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
        // The context goes before the loop, whose API it was made with and still uses while
        // disconnecting.
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_mainloop_free(loop_);
    }
    PulseQuery(const PulseQuery&) = delete;
    PulseQuery& operator=(const PulseQuery&) = delete;

    bool collect(ServerFacts& facts, std::string* error)
    {
        deadline_ = std::chrono::steady_clock::now() + kQueryBound;
        // NOAUTOSPAWN keeps libpulse from launching a server just to answer the question.
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(error);
        while (true) {
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY)
                break;
            // A refused connection leaves the good states and ends here with silent_ still false,
            // which is how askServer tells an absent server from a stalled one.
            if (!PA_CONTEXT_IS_GOOD(s) || !step())
                return fail(error);
        }
        // Must be set before the first request, since the callbacks write through it.
        facts_ = &facts;
        // The requests run one after another, and the first to fail skips the rest; facts then
        // keeps whatever had already arrived.
        return run(pa_context_get_server_info(context_, onServer, this)) &&
                       run(pa_context_get_sink_info_list(context_, onSink, this)) &&
                       run(pa_context_get_module_info_list(context_, onModule, this))
                   ? true
                   : fail(error);
    }

    // The server was there but did not answer within the bound.
    bool silent() const { return silent_; }

private:
    // One turn of the loop, sleeping at most until the deadline. Waking early is harmless, as the
    // callers loop on their own condition; once no time is left, the next call marks the server
    // silent.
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

    // Drives one request to its end and releases it. A null `op` means the request could not even
    // be made.
    bool run(pa_operation* op)
    {
        if (!op)
            return false;
        bool ok = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            if (!step()) {
                // Once cancelled, the request can no longer call back into this object.
                pa_operation_cancel(op);
                ok = false;
                break;
            }
        pa_operation_unref(op);
        // A request also stops running when the connection breaks, so the context's state decides
        // whether it really completed.
        return ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }

    // Returns false in every case, so that callers can return it directly. An error code of 0
    // means libpulse saw nothing wrong and the time simply ran out.
    bool fail(std::string* error)
    {
        if (error) {
            const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
            *error = code ? pa_strerror(code) : "the sound server did not answer in time";
        }
        return false;
    }

    static void onServer(pa_context* c, const pa_server_info* info, void* self)
    {
        ServerFacts& facts = *static_cast<PulseQuery*>(self)->facts_;
        if (info && info->default_sink_name)
            facts.defaultSink = info->default_sink_name;
        if (info && info->server_name) {
            facts.serverName = info->server_name;
            // pipewire-pulse calls itself "PulseAudio (on PipeWire 0.3.65)".
            // Its sinks are our PipeWire's nodes only where it runs here: one
            // reached over the network speaks for another machine's graph.
            facts.pipewire = std::strstr(info->server_name, "PipeWire") != nullptr &&
                             pa_context_is_local(c) == 1;
        }
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
    {
        // A list ends with one extra call that has `eol` set and carries no sink.
        if (eol || !info)
            return;
        ServerSink s;
        s.name = info->name ? info->name : "";
        s.description = info->description ? info->description : s.name;
        s.map = positions(info->channel_map);
        s.rate = static_cast<int>(info->sample_spec.rate);
        s.module = info->owner_module;
        // The channels' volumes are averaged, then turned from the server's cubic scale into a
        // plain factor: a sink at 50% gives 0.125, not 0.5.
        s.gain = info->mute ? 0.0 : pa_sw_volume_to_linear(pa_cvolume_avg(&info->volume));
        s.network = (info->flags & PA_SINK_NETWORK) != 0;
        static_cast<PulseQuery*>(self)->facts_->sinks.push_back(std::move(s));
    }

    static void onModule(pa_context*, const pa_module_info* info, int eol, void* self)
    {
        if (eol || !info)
            return;
        ServerModule m{info->name ? info->name : "", info->argument ? info->argument : "", {}};
        // The server's own reading of a channel map, so ours cannot differ.
        if (auto text = moduleArgument(m.argument, "master_channel_map")) {
            pa_channel_map parsed{};
            m.masterChannelMap = pa_channel_map_parse(&parsed, text->c_str()) ? positions(parsed)
                                                                              : std::vector<int>{};
        }
        // Keyed by the module's index, the number that onSink stores in ServerSink::module, so a
        // sink leads to the module that made it.
        static_cast<PulseQuery*>(self)->facts_->modules[info->index] = std::move(m);
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    ServerFacts* facts_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool silent_ = false;
};

std::atomic<int> g_connectionGeneration{0};

} // namespace

std::string clientName()
{
    const int generation = g_connectionGeneration;
    // The first name is plain "Tambrel"; after two calls of connectAfresh it is "Tambrel (2)".
    return generation == 0 ? std::string("Tambrel")
                           : "Tambrel (" + std::to_string(generation) + ")";
}

void connectAfresh()
{
    ++g_connectionGeneration;
}

ServerAnswer askServer(ServerFacts& facts, std::string* error)
{
    PulseQuery query;
    if (query.collect(facts, error)) {
        // PipeWire's PulseAudio service, but its own API out of reach here:
        // the service plays our cards, and the sound log says why, once.
        std::string why;
        if (facts.pipewire && !pipeWireAtHand(&why)) {
            facts.pipewire = false;
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                qCInfo(lcSound).noquote() << "The cards play through PipeWire's PulseAudio service:"
                                          << QString::fromStdString(why);
        }
        return ServerAnswer::Answered;
    }
    // A stalled server is reported as such, without trying PipeWire.
    if (query.silent())
        return ServerAnswer::Silent;
    // No PulseAudio server: PipeWire itself, where it runs.
    std::string pulseWhy = error ? *error : std::string(), pipeWhy;
    // PipeWire's reason goes only to the log. `error` keeps PulseAudio's text even when PipeWire
    // answers, so callers must go by the returned value.
    const ServerAnswer answer = askPipeWire(facts, &pipeWhy);
    // Holds the last answer logged, so only a change is logged again; -1 matches no ServerAnswer,
    // which lets the first one through.
    static std::atomic<int> said{-1};
    if (said.exchange(static_cast<int>(answer)) != static_cast<int>(answer)) {
        if (answer == ServerAnswer::Answered)
            qCInfo(lcSound).noquote()
                << "No PulseAudio server answers (" << QString::fromStdString(pulseWhy)
                << "); the outputs are PipeWire's own";
        else
            qCInfo(lcSound).noquote()
                << "No PulseAudio server answers (" << QString::fromStdString(pulseWhy) << "), and"
                << QString::fromStdString(pipeWhy);
    }
    return answer;
}

ServerAnswer listOutputs(std::vector<ServerOutput>& outputs, std::string* error)
{
    ServerFacts facts;
    if (const ServerAnswer answer = askServer(facts, error); answer != ServerAnswer::Answered)
        return answer;
    // Cleared only once an answer is in: a failed query leaves the caller's list as it was.
    outputs.clear();
    for (const ServerSink& sink : facts.sinks)
        outputs.push_back({sink.name, sink.description});
    return ServerAnswer::Answered;
}

std::optional<OutputLayout> describeOutput(const std::string& sinkName, std::string* error,
                                           ServerAnswer* answer)
{
    ServerFacts facts;
    const ServerAnswer said = askServer(facts, error);
    // Set before the early return, so the caller learns of an absent or silent server too. An
    // empty result with Answered means that layoutOf found no layout.
    if (answer)
        *answer = said;
    if (said != ServerAnswer::Answered)
        return std::nullopt;
    return layoutOf(facts, sinkName, error);
}

} // namespace mm
