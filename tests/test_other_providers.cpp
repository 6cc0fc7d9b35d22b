// Without a PulseAudio server, outputs that another device provider lists
// (PipeWire alone, ALSA alone) still play, each through its own element. A
// provider of our own stands in for them: its one output is a sink that
// counts what reaches it.

#include "deck/Unit1.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

#pragma GCC diagnostic ignored "-Wold-style-cast" // GObject's type macros

namespace {

// Registers a GStreamer device provider whose single device creates a fakesink, then plays a tone
// through the form to it. The form lists the device, the test selects it and loads a file, and the
// sink's handoff callback adds to this counter while the test waits for it to rise. The counter is
// atomic because handoffs arrive on a streaming thread and the test reads it on its own.
std::atomic<long> g_loudSamples{0};

// Reads the buffer as 16-bit samples and counts those beyond 1000, about 3% of full scale, so
// silence does not pass for sound.
void countSound(GstElement*, GstBuffer* buffer, GstPad*, gpointer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    const auto* s = reinterpret_cast<const std::int16_t*>(map.data);
    long loud = 0;
    for (gsize i = 0; i < map.size / 2; ++i)
        loud += std::abs(s[i]) > 1000;
    gst_buffer_unmap(buffer, &map);
    g_loudSamples += loud;
}

// GObject casts between a type and its parent by pointer, so parent must remain the first member,
// here and in the structs below.
struct TestDevice {
    GstDevice parent;
};
struct TestDeviceClass {
    GstDeviceClass parent_class;
};
// The macro supplies test_device_get_type() and expects test_device_class_init() and
// test_device_init() under exactly these names, even if empty.
G_DEFINE_TYPE(TestDevice, test_device, GST_TYPE_DEVICE)

GstElement* makeCountingSink(GstDevice*, const gchar* name)
{
    GstElement* e = gst_element_factory_make("fakesink", name);
    // fakesink emits no handoff unless told to, and without sync it would swallow the file at once
    // instead of at playing speed.
    g_object_set(e, "signal-handoffs", TRUE, "sync", TRUE, nullptr);
    g_signal_connect(e, "handoff", G_CALLBACK(countSound), nullptr);
    return e;
}

void test_device_class_init(TestDeviceClass* k)
{
    GST_DEVICE_CLASS(k)->create_element = makeCountingSink;
}
void test_device_init(TestDevice*) {}

struct TestProvider {
    GstDeviceProvider parent;
};
struct TestProviderClass {
    GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(TestProvider, test_provider, GST_TYPE_DEVICE_PROVIDER)

GList* probeTestDevices(GstDeviceProvider*)
{
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
    auto* device = GST_DEVICE(g_object_new(test_device_get_type(), "display-name", "Stage left",
                                           "device-class", "Audio/Sink", "caps", caps, nullptr));
    // The device holds its own reference to the caps, so ours is dropped.
    gst_caps_unref(caps);
    return g_list_append(nullptr, device);
}

void test_provider_class_init(TestProviderClass* k)
{
    GST_DEVICE_PROVIDER_CLASS(k)->probe = probeTestDevices;
    gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(k), "Test outputs",
                                                  "Sink/Audio", "Outputs for the tests", "Tambrel");
}
void test_provider_init(TestProvider*) {}

} // namespace

TEST(OtherProviders, AListedOutputPlaysWithoutAPulseAudioServer)
{
    // PULSE_SERVER names no server here: no PulseAudio answers.
    gst_init(nullptr, nullptr);
    // Registered before the form exists, since its output box is examined right after
    // construction, with no wait.
    ASSERT_TRUE(gst_device_provider_register(nullptr, "tambreltestoutputs", GST_RANK_PRIMARY,
                                             test_provider_get_type()));
    test::freshSettings();
    test::installRealEngine();
    test::Dialogs dialogs;
    TForm1 form;
    ASSERT_GE(form.cbDev1->count(), 1);
    // Matches the end only, so an entry may carry something before the device's name.
    const int stage = form.cbDev1->findText(QStringLiteral("Stage left"), Qt::MatchEndsWith);
    ASSERT_GE(stage, 0) << "the provider's output is not listed";
    form.cbDev1->setItemIndex(stage);

    const auto tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, 2.0));
    dialogs.files.push_back(QString::fromStdString(tone.string()));
    form.btLoad1->click();
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form.btGo->click();
    // 24000 loud samples are half a second of one channel at 48 kHz, well inside the two-second
    // tone, so the player should still be playing when its mode is checked next.
    EXPECT_TRUE(test::waitUntil([] { return g_loudSamples > 48000 / 2; }, 5s))
        << "the output's own element heard " << g_loudSamples << " loud samples";
    EXPECT_EQ(form.MediaPlayer1->Mode(), TMPModes::mpPlaying);
    form.btStop->click();
}
