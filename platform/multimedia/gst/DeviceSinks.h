#pragma once
// Outputs that no PulseAudio server speaks for (PipeWire alone, ALSA
// alone): GStreamer's own element for each, made from the device that the
// device monitor listed, by the device's id in the catalogue.

#include <gst/gst.h>

#include <string>

namespace mm {

class DeviceSinks {
public:
    static void clear();
    static void add(const std::string& id, GstDevice* device);
    static bool any();
    static bool has(const std::string& id);
    // A new element that plays on the device, or nothing.
    static GstElement* make(const std::string& id);
};

} // namespace mm
