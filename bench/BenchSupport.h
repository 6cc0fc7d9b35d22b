#pragma once
// Small helpers for the benchmarks: statistics and the naive reference
// players that a hand-made script would use.

#include "platform/multimedia/card/PulseCardStream.h"

#include <QString>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// What a card of ours holds in the server: the program's own reading.
inline int holdMs()
{
    return mm::holdMs();
}

// What pulsesink holds as it comes.
constexpr int kPlainHoldMs = 200;

// The holds the references are run with: our short one, what a plain
// player holds as it comes, and ours.
inline std::vector<int> referenceHolds()
{
    std::vector<int> holds{mm::kShortHoldMs, kPlainHoldMs, holdMs()};
    std::sort(holds.begin(), holds.end());
    holds.erase(std::unique(holds.begin(), holds.end()), holds.end());
    return holds;
}

// Pulsesink's properties for a stream that holds `ms` in the server, handed
// over in chunks of at most 10 ms (its own default), six to the hold.
inline QString heldSinkProperties(int ms)
{
    const int chunkUs = std::min(10000, ms * 1000 / 6);
    return QStringLiteral(" buffer-time=%1 latency-time=%2").arg(ms * 1000).arg(chunkUs);
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double median(const std::vector<double>& v)
{
    return percentile(v, 0.5);
}

// One plain playbin on one pulse output, prerolled: the naive way.
class NaivePlayer {
public:
    // `holdMs` 0: as pulsesink comes (200 ms).
    NaivePlayer(const std::string& path, const std::string& sinkName, int holdMs = 0)
    {
        pipeline_ = gst_element_factory_make("playbin", nullptr);
        gst_object_ref_sink(pipeline_);
        GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
        g_object_set(sink, "device", sinkName.c_str(), nullptr);
        if (holdMs > 0)
            g_object_set(sink, "buffer-time", static_cast<gint64>(holdMs) * 1000, "latency-time",
                         static_cast<gint64>(std::min(10000, holdMs * 1000 / 6)), nullptr);
        gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
        g_object_set(pipeline_, "uri", uri, "audio-sink", sink, "flags", 0x2, nullptr);
        g_free(uri);
        preroll();
    }
    ~NaivePlayer()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    void preroll()
    {
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND);
    }
    void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
    void rewind()
    {
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND);
        gst_element_seek_simple(
            pipeline_, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
        gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND);
    }

private:
    GstElement* pipeline_ = nullptr;
};

inline void row(const char* what, double ours, double reference, const char* unit)
{
    if (reference > 0)
        std::printf("  %-44s %9.2f %-4s  reference %9.2f %-4s  ratio %.2f\n", what, ours, unit,
                    reference, unit, ours / reference);
    else
        std::printf("  %-44s %9.2f %-4s\n", what, ours, unit);
}

} // namespace bench
