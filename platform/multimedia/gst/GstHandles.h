#pragma once
// Owning handles for GLib and GStreamer references.

#include <gst/gst.h>
#include <memory>
#include <utility>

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
struct GstBufferUnref {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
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
using GstBufferRef = std::unique_ptr<GstBuffer, GstBufferUnref>;
using GCharRef = std::unique_ptr<gchar, GFree>;
using GstObjectList = std::unique_ptr<GList, GListFreeObjects>;

// Takes a floating reference as our own.
template <typename T> GstRef<T> adoptFloating(T* object)
{
    if (object)
        gst_object_ref_sink(object);
    return GstRef<T>(object);
}

// A new element of the named kind, owned; nothing when it is not installed.
// A bin it is added to takes a reference of its own.
inline GstRef<GstElement> makeElement(const char* factory)
{
    return adoptFloating(gst_element_factory_make(factory, nullptr));
}

// A signal handler that is disconnected when the handle goes, so a callback
// never outlives what it was given.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(G_OBJECT(g_object_ref(instance))),
          id_(g_signal_connect(instance, signal, callback, data))
    {
    }
    ~SignalConnection() { disconnect(); }
    SignalConnection(SignalConnection&& o) noexcept
        : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0))
    {
    }
    SignalConnection& operator=(SignalConnection&& o) noexcept
    {
        if (this != &o) {
            disconnect();
            instance_ = std::exchange(o.instance_, nullptr);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;

    void disconnect()
    {
        if (instance_ && id_)
            g_signal_handler_disconnect(instance_, id_);
        if (instance_)
            g_object_unref(instance_);
        instance_ = nullptr;
        id_ = 0;
    }

private:
    GObject* instance_ = nullptr; // owned while not null
    gulong id_ = 0;
};

// A pad probe that is removed when the handle goes; `destroy`, if any,
// frees `data` once the probe can no longer run.
class PadProbe {
public:
    PadProbe() = default;
    PadProbe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, gpointer data,
             GDestroyNotify destroy = nullptr)
        : pad_(pad ? GST_PAD(gst_object_ref(pad)) : nullptr),
          id_(pad ? gst_pad_add_probe(pad, type, callback, data, destroy) : 0)
    {
        if (!pad && destroy)
            destroy(data);
    }
    ~PadProbe() { remove(); }
    PadProbe(PadProbe&& o) noexcept : pad_(std::move(o.pad_)), id_(std::exchange(o.id_, 0)) {}
    PadProbe& operator=(PadProbe&& o) noexcept
    {
        if (this != &o) {
            remove();
            pad_ = std::move(o.pad_);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    PadProbe(const PadProbe&) = delete;
    PadProbe& operator=(const PadProbe&) = delete;

    explicit operator bool() const { return id_ != 0; }
    void remove()
    {
        if (pad_ && id_)
            gst_pad_remove_probe(pad_.get(), id_);
        id_ = 0;
        pad_.reset();
    }

private:
    GstRef<GstPad> pad_;
    gulong id_ = 0;
};

// Whether GStreamer has an element of this name installed.
inline bool hasFactory(const char* name)
{
    GstRef<GstElementFactory> f(gst_element_factory_find(name));
    return f != nullptr;
}

} // namespace mm
