#pragma once
// Owning handles for GLib and GStreamer references.

#include <gst/gst.h>
#include <memory>

namespace mm {

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p)
            gst_object_unref(p);
    }
};
struct GstMessageUnref {
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
struct GstQueryUnref {
    void operator()(GstQuery* q) const { gst_query_unref(q); }
};
struct GstCapsUnref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct GstSampleUnref {
    void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct GListFreeObjects {
    void operator()(GList* l) const { g_list_free_full(l, gst_object_unref); }
};

template <typename T> using GstRef = std::unique_ptr<T, GObjectUnref>;
using GstMessageRef = std::unique_ptr<GstMessage, GstMessageUnref>;
using GstQueryRef = std::unique_ptr<GstQuery, GstQueryUnref>;
using GErrorRef = std::unique_ptr<GError, GErrorFree>;
using GstCapsRef = std::unique_ptr<GstCaps, GstCapsUnref>;
using GstSampleRef = std::unique_ptr<GstSample, GstSampleUnref>;
using GCharRef = std::unique_ptr<gchar, GFree>;
using GstObjectList = std::unique_ptr<GList, GListFreeObjects>;

// Takes a floating reference as our own.
template <typename T> GstRef<T> adoptFloating(T* object)
{
    if (object)
        gst_object_ref_sink(object);
    return GstRef<T>(object);
}

// Whether GStreamer has an element of this name installed.
inline bool hasFactory(const char* name)
{
    GstRef<GstElementFactory> f(gst_element_factory_find(name));
    return f != nullptr;
}

} // namespace mm
