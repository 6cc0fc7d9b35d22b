// The ALSA sequencer port as a controller reaches it: another sequencer
// client connects to "Tambrel" and sends a note and MIDI Show Control.
// Machines without a sequencer (no /dev/snd/seq, as in containers and most
// virtual machines) cannot run this, and it says so and skips.

#include "platform/control/CueDispatch.h"
#include "platform/control/MidiSequencerPort.h"
#include "support/TestEnv.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

TEST(MidiPort, AControllerConnectedToTheTambrelPortFiresGoAndStop)
{
    // Checked before anything is opened; GTEST_SKIP returns from the test here.
    if (!std::filesystem::exists("/dev/snd/seq"))
        GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq is missing), so the "
                        "port cannot be opened; the parsers and the dispatch behind it are "
                        "tested without it";
    std::vector<std::string> cues;
    // The handler writes to cues by reference, so cues is declared first and outlives both the
    // dispatch and the port, which are destroyed in reverse order.
    control::CueDispatch dispatch([&](const control::Cue& c) { cues.push_back(describe(c)); });
    control::MidiSequencerPort port(dispatch);
    QString error;
    ASSERT_TRUE(port.open(&error)) << error.toStdString();

    snd_seq_t* controller = nullptr;
    ASSERT_EQ(snd_seq_open(&controller, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
    snd_seq_port_info_t* info = nullptr;
    // Taken from this function's stack, so it needs no free and is gone on return.
    snd_seq_port_info_alloca(&info);
    ASSERT_EQ(snd_seq_get_any_port_info(controller, port.client(), port.port(), info), 0);
    EXPECT_STREQ(snd_seq_port_info_get_name(info), "Tambrel");
    snd_seq_client_info_t* client = nullptr;
    snd_seq_client_info_alloca(&client);
    ASSERT_EQ(snd_seq_get_any_client_info(controller, port.client(), client), 0);
    EXPECT_STREQ(snd_seq_client_info_get_name(client), "Tambrel");

    // The sending side must be readable and open to subscription, or the connection below is
    // refused.
    const int out = snd_seq_create_simple_port(controller, "test out",
                                               SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                               SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(out, 0);
    ASSERT_EQ(snd_seq_connect_to(controller, out, port.client(), port.port()), 0);
    // Sends to whoever is subscribed to the port, past any queue and output buffer, so no drain is
    // needed. The connection must already stand.
    auto send = [&](snd_seq_event_t& ev) {
        snd_seq_ev_set_source(&ev, out);
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        ASSERT_GE(snd_seq_event_output_direct(controller, &ev), 0);
    };
    snd_seq_event_t note{};
    // Channels count from 0 here. Note 60 with a velocity above 0 is GO.
    snd_seq_ev_set_noteon(&note, 3, 60, 100);
    send(note);
    // STOP goes out only after GO has arrived; sent together, the count could pass 1 between two
    // looks.
    ASSERT_TRUE(test::waitUntil([&] { return cues.size() == 1; }, std::chrono::seconds(2)));
    std::uint8_t msc[] = {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x02, 0xF7};
    snd_seq_event_t sysex{};
    // The event keeps a pointer to msc rather than a copy, so the array must live until the event
    // is sent.
    snd_seq_ev_set_sysex(&sysex, sizeof msc, msc);
    send(sysex);
    ASSERT_TRUE(test::waitUntil([&] { return cues.size() == 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(cues, (std::vector<std::string>{"GO !", "STOP"}));
    snd_seq_close(controller);
}
