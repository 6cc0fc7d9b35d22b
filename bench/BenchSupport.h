#pragma once
// Small helpers for the benchmarks: statistics and the naive reference
// players that a hand-made script would use.

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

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
    NaivePlayer(const std::string& path, const std::string& sinkName)
    {
        pipeline_ = gst_element_factory_make("playbin", nullptr);
        gst_object_ref_sink(pipeline_);
        GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
        g_object_set(sink, "device", sinkName.c_str(), nullptr);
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
