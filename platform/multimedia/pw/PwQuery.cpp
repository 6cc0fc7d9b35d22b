/*
 * Lists PipeWire's audio sinks, their rates and channel maps, and the default sink, over one
 * private connection whose loop is turned by hand until the answers are in or the time is up.
 * askPipeWire builds a PwQuery for a single call: collect enters the loop, talk connects and waits
 * for two sync rounds, and the callbacks that run meanwhile fill sinks_ and defaultSink_. Those
 * callbacks run inside pw_loop_iterate, on the calling thread, so the shared state has no lock.
 * The caller's facts are written only after both rounds have ended well. pipeWireAtHand opens no
 * connection.
 */
#include "platform/multimedia/pw/PwQuery.h"

#include "platform/multimedia/gst/ServerQuery.h"
#include "platform/multimedia/pw/PwPositions.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// PipeWire's interface macros cast as C does.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace mm {
namespace {

// One budget for both sync rounds together: the second gets what the first left over.
constexpr auto kQueryBound = std::chrono::seconds(2);

// The first value of a property that may be a choice (its default).
template <typename T> bool podValue(const spa_pod* pod, T* out)
{
    std::uint32_t n = 0, choice = 0;
    // A plain value comes back as it is, a choice as its list of alternatives with the default
    // first. A rate of default 48000, range 44100 to 192000, thus reads as 48000.
    const spa_pod* value = spa_pod_get_values(pod, &n, &choice);
    // On failure `out` stays as the caller set it, which is why onParam starts its numbers at 0.
    if (!value || n < 1)
        return false;
    if constexpr (std::is_same_v<T, std::int32_t>)
        return spa_pod_get_int(value, out) == 0;
    else
        return spa_pod_get_id(value, out) == 0;
}

// A sink while it is being asked about: the facts that go to the caller, and the proxy and hook
// that must live until ~PwQuery undoes them.
struct Sink {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    ServerSink facts;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    // Set by the first usable format; the later ones a node lists are then ignored.
    bool formatSeen = false;
};

// One short-lived connection on a loop of its own, driven here against a
// deadline, as the PulseAudio query is.
class PwQuery {
public:
    // Where either step fails context_ stays null, and collect tests only that, since there is no
    // context without a loop.
    PwQuery()
    {
        usePipeWire();
        loop_ = pw_loop_new(nullptr);
        if (loop_)
            context_ = pw_context_new(loop_, nullptr, 0);
    }
    // Undoes things in the reverse order of their making: hooks before their proxies, proxies
    // before the core they belong to, the context before its loop. Each part is tested, as talk
    // may have stopped after any step.
    ~PwQuery()
    {
        for (Sink& s : sinks_)
            if (s.proxy) {
                spa_hook_remove(&s.listener);
                pw_proxy_destroy(s.proxy);
            }
        if (metadata_) {
            spa_hook_remove(&metadataListener_);
            pw_proxy_destroy(metadata_);
        }
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
        }
        if (context_)
            pw_context_destroy(context_);
        if (loop_)
            pw_loop_destroy(loop_);
    }
    // The listeners were given `this` and hooks inside this object, so a copy would leave
    // libpipewire pointing at the old one.
    PwQuery(const PwQuery&) = delete;
    PwQuery& operator=(const PwQuery&) = delete;

    // Good for one call per object: the connection is made anew here and the facts are moved out
    // of sinks_ at the end.
    ServerAnswer collect(ServerFacts& facts, std::string* error)
    {
        if (!context_) {
            say(error, "libpipewire could not start (is its configuration installed?)");
            return ServerAnswer::Absent;
        }
        deadline_ = std::chrono::steady_clock::now() + kQueryBound;
        // The loop must be turned by the thread that entered it. talk has several early returns,
        // so entering and leaving are kept out here, where they stay paired.
        pw_loop_enter(loop_);
        const ServerAnswer answer = talk(error);
        pw_loop_leave(loop_);
        if (answer != ServerAnswer::Answered)
            return answer;
        facts = ServerFacts{};
        facts.pipewire = true;
        facts.pulse = false;
        facts.serverName = "PipeWire";
        // Serials only grow, while ids are used again, so serials give the order of making. The
        // list's own sort relinks its nodes and leaves each Sink at its address, where its hook
        // expects it.
        sinks_.sort([](const Sink& a, const Sink& b) { return a.serial < b.serial; });
        // A sink whose format never came has an empty map and is left out.
        for (Sink& s : sinks_)
            if (!s.facts.map.empty())
                facts.sinks.push_back(std::move(s.facts));
        // The name from the metadata counts only if that sink is in the list; otherwise the first
        // one made stands in, and with no sinks the name is empty.
        facts.defaultSink = facts.sink(defaultSink_) ? defaultSink_
                            : facts.sinks.empty()    ? std::string()
                                                     : facts.sinks.front().name;
        return ServerAnswer::Answered;
    }

private:
    static void say(std::string* error, const std::string& why)
    {
        if (error)
            *error = why;
    }

    // Absent covers a connection that failed and one that broke off midway; Silent is for a server
    // that let the deadline pass.
    ServerAnswer talk(std::string* error)
    {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            say(error, std::string("no PipeWire runs here (") + std::strerror(errno) + ")");
            return ServerAnswer::Absent;
        }
        // Static, because the hook keeps the table's address and no copy of it. Events left null
        // are skipped by libpipewire.
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = onDone;
            e.error = onError;
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            return e;
        }();
        // Both listeners are in place before the loop first turns, and events are delivered only
        // while it turns, so no global is missed.
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // The first round lists what there is; the second, what each sink
        // said of its formats (asked as each appeared).
        for (int round = 0; round < 2; ++round) {
            // The server handles requests in order, so its answer to this sync comes after the
            // answers to all sent before. The binds and format requests sent during round 0 are
            // therefore answered before round 1 ends.
            pending_ = pw_core_sync(core_, PW_ID_CORE, 0);
            while (pending_ >= 0 && !broken_) {
                // Worked out again at each turn, since any event wakes the loop. Less than a whole
                // millisecond counts as none left, so the timeout passed on is at least 1 and
                // never the negative one that would wait without end.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    say(error, "PipeWire did not answer in time");
                    return ServerAnswer::Silent;
                }
                // A wait cut short by a signal is no failure; the loop goes round with the time
                // that remains.
                if (pw_loop_iterate(loop_, static_cast<int>(left.count())) < 0 && errno != EINTR)
                    broken_ = true;
            }
            if (broken_) {
                say(error, "PipeWire closed the connection: " + why_);
                return ServerAnswer::Absent;
            }
        }
        return ServerAnswer::Answered;
    }

    // Comparing the number keeps the answer to some other sync from ending the round early.
    static void onDone(void* self, std::uint32_t id, int seq)
    {
        auto* q = static_cast<PwQuery*>(self);
        if (id == PW_ID_CORE && seq == q->pending_)
            q->pending_ = -1;
    }

    // Only an error on the core ends the query. One about a single object, such as a sink that
    // vanished before it was bound, is passed over.
    static void onError(void* self, std::uint32_t id, int, int res, const char* message)
    {
        auto* q = static_cast<PwQuery*>(self);
        if (id == PW_ID_CORE) {
            q->broken_ = true;
            q->why_ = message ? message : spa_strerror(res);
        }
    }

    static void onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props)
    {
        auto* q = static_cast<PwQuery*>(self);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
            q->node(id, props);
        else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0)
            q->metadata(id, props);
    }

    // Records a sink and asks for its formats, which arrive in onParam. A nameless node is
    // skipped, since the name is what the default sink is matched by.
    void node(std::uint32_t id, const spa_dict* props)
    {
        const char* cls = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        const char* name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
        if (!cls || std::strcmp(cls, "Audio/Sink") != 0 || !name)
            return;
        Sink& s = sinks_.emplace_back();
        s.id = id;
        const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
        // Without a serial the id stands in, so the sink still has a place in the sort.
        s.serial = serial ? std::strtoull(serial, nullptr, 10) : id;
        const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        const char* nick = spa_dict_lookup(props, PW_KEY_NODE_NICK);
        s.facts.name = name;
        s.facts.description = description && *description ? description
                              : nick && *nick             ? nick
                                                          : name;
        const char* network = spa_dict_lookup(props, "node.network");
        s.facts.network = network && std::strcmp(network, "true") == 0;
        s.proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        // The entry stays in the list, but its map stays empty and collect drops it.
        if (!s.proxy)
            return;
        static const pw_node_events nodeEvents = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.param = onParam;
            return e;
        }();
        pw_node_add_listener(reinterpret_cast<pw_node*>(s.proxy), &s.listener, &nodeEvents, &s);
        // From index 0, without limit or filter: each format comes back as a param event of its
        // own.
        pw_node_enum_params(reinterpret_cast<pw_node*>(s.proxy), 0, SPA_PARAM_EnumFormat, 0,
                            UINT32_MAX, nullptr);
    }

    // A sink's format: its rate and channel positions (the first one it
    // offers, which is what it runs at).
    static void onParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                        const spa_pod* param)
    {
        auto* s = static_cast<Sink*>(data);
        if (id != SPA_PARAM_EnumFormat || s->formatSeen || !param ||
            !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format))
            return;
        std::int32_t rate = 0, channels = 0;
        std::vector<std::uint32_t> positions;
        const auto* object = reinterpret_cast<const spa_pod_object*>(param);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop)
        {
            if (prop->key == SPA_FORMAT_AUDIO_rate) {
                podValue(&prop->value, &rate);
            } else if (prop->key == SPA_FORMAT_AUDIO_channels) {
                podValue(&prop->value, &channels);
            } else if (prop->key == SPA_FORMAT_AUDIO_position) {
                // A property that is not an array of ids copies nothing, and the channels then
                // count as unnamed.
                std::uint32_t ids[SPA_AUDIO_MAX_CHANNELS];
                const std::uint32_t n =
                    spa_pod_copy_array(&prop->value, SPA_TYPE_Id, ids, SPA_AUDIO_MAX_CHANNELS);
                positions.assign(ids, ids + n);
            }
        }
        // formatSeen is still false here, so a format without a channel count leaves room for a
        // later one.
        if (channels <= 0)
            return;
        s->formatSeen = true;
        s->facts.rate = rate > 0 ? rate : 48000;
        s->facts.map.clear();
        // There may be fewer positions than channels: with 4 channels and 2 positions, k = 2 and 3
        // pass 0 and become aux 2 and aux 3.
        for (int k = 0; k < channels; ++k)
            s->facts.map.push_back(serverPositionOf(
                static_cast<std::size_t>(k) < positions.size() ? positions[k] : 0, k));
    }

    // PipeWire can have several metadata objects; the defaults are in the one named "default". The
    // test of metadata_ also keeps the single hook from being added twice.
    void metadata(std::uint32_t id, const spa_dict* props)
    {
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (metadata_ || !name || std::strcmp(name, "default") != 0)
            return;
        metadata_ = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!metadata_)
            return;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = onProperty;
            return e;
        }();
        // A newly bound metadata object sends its present properties unasked, so onProperty has
        // run by the end of round 1.
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata_), &metadataListener_,
                                 &metadataEvents, this);
    }

    // The default sink: {"name":"…"} under default.audio.sink.
    static int onProperty(void* self, std::uint32_t subject, const char* key, const char*,
                          const char* value)
    {
        auto* q = static_cast<PwQuery*>(self);
        if (subject != PW_ID_CORE || !key || !value || std::strcmp(key, "default.audio.sink") != 0)
            return 0;
        const std::string v = value;
        // Each search starts where the last one ended, and npos carries through to the test below.
        // In {"name":"alsa_out"} colon is 7, open 8 and close 17, so 8 characters are taken from 9
        // on.
        const auto colon = v.find(':', v.find("\"name\""));
        const auto open = colon == std::string::npos ? colon : v.find('"', colon);
        const auto close = open == std::string::npos ? open : v.find('"', open + 1);
        if (close != std::string::npos)
            q->defaultSink_ = v.substr(open + 1, close - open - 1);
        return 0;
    }

    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_proxy* metadata_ = nullptr;
    spa_hook coreListener_{}, registryListener_{}, metadataListener_{};
    std::list<Sink> sinks_; // stays put: each sink's listener points into it
    std::string defaultSink_;
    std::chrono::steady_clock::time_point deadline_;
    // The number of the sync being waited for, or -1 once it is answered.
    int pending_ = -1;
    // Set by onError or by a failing loop; in the second case why_ stays empty.
    bool broken_ = false;
    std::string why_;
};

} // namespace

void usePipeWire()
{
    // Callers that arrive during the first call wait until pw_init has returned.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool pipeWireAtHand(std::string* why)
{
    // A variable set to nothing counts as unset.
    const auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v && *v ? v : "";
    };
    const auto has = [](const std::string& path, bool socket) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 &&
               (socket ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode));
    };
    std::string name = env("PIPEWIRE_REMOTE");
    if (name.empty())
        name = "pipewire-0";
    std::string dir = env("PIPEWIRE_RUNTIME_DIR");
    if (dir.empty())
        dir = env("XDG_RUNTIME_DIR");
    // The default above keeps `name` from being empty, so front() has a character to read. With
    // only XDG_RUNTIME_DIR=/run/user/1000 set, this gives /run/user/1000/pipewire-0.
    const std::string socket = name.front() == '/' ? name : dir + "/" + name;
    if (!has(socket, true)) {
        if (why)
            *why = "no PipeWire socket at " + socket;
        return false;
    }
    std::vector<std::string> dirs;
    if (const std::string d = env("PIPEWIRE_CONFIG_DIR"); !d.empty())
        dirs.push_back(d);
    // XDG_CONFIG_HOME takes the place of ~/.config and is not searched beside it.
    if (const std::string d = env("XDG_CONFIG_HOME"); !d.empty())
        dirs.push_back(d + "/pipewire");
    else if (const std::string home = env("HOME"); !home.empty())
        dirs.push_back(home + "/.config/pipewire");
    dirs.insert(dirs.end(), {"/etc/pipewire", "/usr/share/pipewire"});
    for (const std::string& d : dirs)
        if (has(d + "/client-rt.conf", false))
            return true;
    if (why)
        *why = "no client configuration of PipeWire (client-rt.conf, in pipewire-bin)";
    return false;
}

ServerAnswer askPipeWire(ServerFacts& facts, std::string* error)
{
    PwQuery query;
    return query.collect(facts, error);
}

} // namespace mm
