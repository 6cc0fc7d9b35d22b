/*
 * Builds a GStreamer pipeline from text, plays it into a file and blocks until it ends, fails or
 * 30 seconds pass.
 */
#include "support/Encoded.h"

#include <gst/gst.h>

namespace test {

bool encode(const std::filesystem::path& path, const std::string& pipeline)
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    const std::string line = pipeline + " ! filesink location=\"" + path.string() + "\"";
    GstElement* p = gst_parse_launch(line.c_str(), &error);
    // Parsing can give both an error and a partial pipeline, so that one is released too.
    if (error) {
        g_error_free(error);
        if (p)
            gst_object_unref(p);
        return false;
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m)
        gst_message_unref(m);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    if (!ok)
        std::filesystem::remove(path);
    return ok;
}

} // namespace test
