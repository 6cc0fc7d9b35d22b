#include "platform/multimedia/gst/GstSession.h"

#include "platform/multimedia/Words.h"
#include "platform/multimedia/card/CardRegistry.h"
#include "platform/multimedia/gst/BusWatch.h"
#include "platform/multimedia/gst/DeviceSinks.h"
#include "platform/multimedia/gst/FileOpen.h"
#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/ProblemReport.h"
#include "platform/multimedia/gst/RawFormat.h"
#include "platform/multimedia/gst/Reaper.h"
#include "platform/multimedia/gst/ServerQuery.h"
#include "platform/multimedia/gst/SoundLog.h"

#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <optional>

namespace mm {
namespace {

// State changes that only wait for our own pipeline.
constexpr GstClockTime kStateWait = 5 * GST_SECOND;
// Tracks on several cards start at one instant: this long after the slowest
// card could first be heard, so each can still reach it when the start
// arrives, although a card's reach moves on with how slow its recent runs
// were (by up to 10 ms under a sanitizer's build).
constexpr GstClockTime kCardsStartMargin = 15 * GST_MSECOND;
// The card says when a track's end was heard; should its stream not move,
// the track ends this long (of playing) after its decoder did. The decoder
// runs up to 1.2 s ahead of what is heard (the track's ring and the card's
// hold), so this is well beyond that.
constexpr int kEndBoundMs = 3000;
// What the server said at the open stands for a route asked this soon after.
constexpr auto kOpenFactsLast = std::chrono::seconds(2);

// The gate of the current group of plays. Every play asked for before the
// event loop next runs joins it: the plays of one GO ! (rewinds included,
// however long they take) start on the same sample of each card; a card
// still opening holds it until it is there.
std::shared_ptr<StartGate> startGate()
{
    static std::shared_ptr<StartGate> gate;
    if (!gate || gate->isOpen()) {
        gate = std::make_shared<StartGate>();
        QTimer::singleShot(0, [g = gate] {
            g->due([gate = g.get()] {
                gate->openNow(gst_clock_get_time(systemClock()), kCardsStartMargin);
            });
        });
    }
    return gate;
}

// One open device: a decoding pipeline whose samples wait in an app sink
// until the feeder moves them into the track's ring on its card. The
// pipeline keeps running; playing, pausing and stopping only say whether
// the card mixes them, so a track goes on from exactly where it stopped.
class GstSession : public MediaSession {
public:
    explicit GstSession(SessionParts p)
        : pipeline_(std::move(p.pipeline)), appSink_(std::move(p.appSink)),
          format_(std::move(p.format)), formatCheck_(std::move(p.formatCheck)),
          synthGain_(std::move(p.synthGain)), bus_(gst_element_get_bus(pipeline_.get())),
          rate_(p.layout.rate), mixers_(std::move(p.mixers)), layout_(p.layout),
          path_(std::move(p.path)), openFacts_(std::move(p.facts)), openFactsAt_(p.factsAt)
    {
        askLength();
        GstQueryRef q(gst_query_new_seeking(GST_FORMAT_TIME));
        if (gst_element_query(pipeline_.get(), q.get())) {
            gboolean seekable = FALSE;
            gst_query_parse_seeking(q.get(), nullptr, &seekable, nullptr, nullptr);
            seekable_ = seekable;
        }
    }

    // The track leaves its card at once; its pipeline goes to the reaper,
    // since setting it to NULL waits for its streaming thread, which a read
    // from a mount that stalled may hold for ever.
    ~GstSession() override
    {
        leaveMixer();
        endBound_.reset();
        busWatch_.reset();
        synthGain_.disconnect();
        formatCheck_.remove();
        appSink_.reset();
        format_.reset();
        bus_.reset();
        Reaper::retire([pipeline = pipeline_.release()] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        });
    }

    // Runs on the UI thread once the open has finished.
    void watchBus()
    {
        busWatch_ = std::make_unique<BusWatch>(bus_.get(), [this] { drainBus(); });
        endBound_ = std::make_unique<QTimer>();
        endBound_->setSingleShot(true);
        endBound_->setInterval(kEndBoundMs);
        QObject::connect(endBound_.get(), &QTimer::timeout, endBound_.get(), [this] {
            if (state_ == PlayState::Playing && eosSeen_)
                endReached();
        });
    }

    // Sends the track to the card that plays `layout`; UI thread. A Load
    // waits for the card to open (within its bound); a play does not, and
    // hears of a card that fails to open as the track's start is due.
    Failure route(const OutputLayout& layout, std::string* detail, bool waitForCard)
    {
        // The card first: where it cannot be had, the track stays as it is.
        std::string why;
        std::shared_ptr<CardMixer> mixer = mixers_->mixerFor(layout, clientName(), &why);
        if (mixer && waitForCard && !mixer->waitOpen(&why))
            mixer.reset();
        if (!mixer) {
            connectAfresh(); // the next try connects afresh
            if (detail)
                *detail = why;
            return Failure::NoOutput;
        }
        // Whether the decoder must make its samples anew for this card's
        // feed, decided once, before the track leaves its old card.
        const bool refeed = !delivers(layout.rate, layout.feed);
        const bool wasPlaying = state_ == PlayState::Playing;
        const bool ended = atEnd_;
        halt(PlayState::Stopped);
        const GstClockTime at = ended ? 0 : positionNs();
        const bool moved = mixer_ != nullptr;
        leaveMixer();
        // What the old card still held was not heard: the track goes on from
        // what was.
        // A play that opens a card again after its stream broke waits for
        // the decoder neither here nor in the new feed: the start is held
        // by the card still opening, and on a card already there a start
        // that meets an empty ring is filled in once the decoder gives.
        const bool waitForDecoder = waitForCard;
        bool ok = true;
        if (refeed)
            ok = feedAnew(layout, at);
        else if (moved && at > 0)
            ok = seekTo(at, waitForDecoder);
        mixer_ = std::move(mixer);
        layout_ = layout;
        track_ = mixer_->attach(
            GST_APP_SINK(appSink_.get()), layout,
            {[this] { mixerFailed(); }, [this] { mixerDrained(); }, [this] { starved(); }},
            waitForDecoder);
        if (!track_) {
            mixer_.reset();
            return Failure::NoOutput;
        }
        atEnd_ = ended;
        if (wasPlaying && ok)
            play();
        return ok ? Failure::None : Failure::Hardware;
    }

    PlayState state() const override { return state_; }
    bool atEnd() const override { return atEnd_; }
    std::int64_t lengthMs() const override
    {
        // Some decoders (a constant-bitrate MP3 without a seek header)
        // know the length only once they have read part of the file.
        if (lengthMs_ <= 0)
            askLength();
        return lengthMs_;
    }

    std::int64_t positionMs() const override
    {
        const std::int64_t length = lengthMs();
        if (atEnd_)
            return length;
        const auto ms = static_cast<std::int64_t>(positionNs() / GST_MSECOND);
        return length > 0 ? std::min(ms, length) : ms;
    }

    void play() override
    {
        if (state_ == PlayState::Playing)
            return;
        if (!mixer_ || mixer_->lost(track_)) {
            // Not routed yet, or the card's stream broke (its server went
            // away, or its output): the stream is opened anew, on a fresh
            // connection, since the old one may still point at the server
            // that went. An output split from a card that went is looked up
            // again, as it may have come back on other channels; only then,
            // since the lookup waits for the server.
            std::string why;
            std::optional<OutputLayout> layout(layout_);
            if (mixer_) {
                const bool splitWent = !mixer_->failed();
                connectAfresh();
                if (splitWent)
                    layout = describeOutput(outputId_, &why);
            }
            if (!layout || route(*layout, &why, false) != Failure::None || !mixer_) {
                reportNoOutput(why);
                return;
            }
        }
        if (broken_ && !readAfresh())
            return;
        mixer_->start(track_, startGate());
        state_ = PlayState::Playing;
        if (eosSeen_)
            endBound_->start();
    }

    // The user's own stops: those of one STOP take their tracks out together.
    void pause() override { halt(PlayState::Paused, true); }
    void stop() override { halt(PlayState::Stopped, true); }

    Failure seekToStart() override
    {
        halt(PlayState::Stopped);
        const bool ok = seekTo(0);
        atEnd_ = false;
        return ok ? Failure::None : Failure::Hardware;
    }

    Failure seekToEnd() override
    {
        halt(PlayState::Stopped);
        atEnd_ = true;
        return Failure::None;
    }

    Failure setOutput(const OutputDevice* device) override
    {
        outputName_ =
            device ? device->name
                   : words("GstSession", QT_TRANSLATE_NOOP("GstSession", "the default output"));
        outputId_ = device ? device->id : "";
        std::string why;
        ServerAnswer answer = ServerAnswer::Answered;
        std::optional<OutputLayout> layout;
        const std::string id = device ? device->id : "";
        if (openFacts_ && std::chrono::steady_clock::now() - openFactsAt_ < kOpenFactsLast)
            layout = layoutOf(*openFacts_, id, &why); // a load asks the server once
        else
            layout = describeOutput(id, &why, &answer);
        openFacts_.reset();
        if (!layout && playsWithoutServer(answer, DeviceSinks::any())) {
            // The device's own element, or the system's default player.
            layout = plainStereoLayout();
            if (device && DeviceSinks::has(device->id))
                layout->device = device->id;
        }
        if (!layout) {
            qCWarning(lcSound).noquote()
                << "Cannot route to"
                << QString::fromStdString(device ? device->name : "the default") << ":"
                << QString::fromStdString(why);
            return Failure::NoOutput;
        }
        return route(*layout, nullptr, true);
    }

private:
    void reportNoOutput(const std::string& why) const
    {
        reportProblem(
            words("GstSession",
                  QT_TRANSLATE_NOOP("GstSession", "There is no sound output to play %1 on"),
                  fileName()) +
            (why.empty() ? std::string() : " (" + why + ")"));
    }

    // Makes the decoder hand over `layout`'s feed from `at` on; off any card.
    bool feedAnew(const OutputLayout& layout, GstClockTime at)
    {
        gst_element_set_state(pipeline_.get(), GST_STATE_READY);
        const GstCapsRef caps(rawCaps(layout.rate, layout.feed));
        g_object_set(format_.get(), "caps", caps.get(), nullptr);
        rate_ = layout.rate;
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        bool ok = waitForState();
        startFrames_ = 0;
        if (ok && at > 0 && seekable_)
            ok = seekTo(at);
        eosSeen_ = false;
        return ok;
    }

    // Whether the decoder already hands over samples in this format.
    bool delivers(int rate, const ChannelLayout& feed) const
    {
        GstRef<GstPad> pad(gst_element_get_static_pad(appSink_.get(), "sink"));
        const GstCapsRef caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
        if (!caps)
            return false;
        GstAudioInfo info;
        const bool known = gst_audio_info_from_caps(&info, caps.get());
        if (!known || info.rate != rate || info.channels != feed.channels)
            return false;
        if (feed.channels == 1)
            return true;
        guint64 mask = 0;
        return gst_audio_channel_positions_to_mask(info.position, info.channels, FALSE, &mask) &&
               mask == feed.mask;
    }

    GstClockTime positionNs() const
    {
        const std::int64_t heard = mixer_ ? mixer_->heardFrames(track_) : 0;
        return gst_util_uint64_scale_int(static_cast<guint64>(startFrames_ + heard), GST_SECOND,
                                         rate_);
    }

    std::string fileName() const
    {
        const auto slash = path_.find_last_of('/');
        return slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }

    void askLength() const
    {
        gint64 duration = 0;
        if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration) && duration > 0)
            lengthMs_ = duration / GST_MSECOND;
    }

    void leaveMixer()
    {
        if (!mixer_)
            return;
        startFrames_ += mixer_->heardFrames(track_);
        mixer_->halt(track_);
        mixer_->detach(track_);
        mixer_.reset();
        track_ = 0;
    }

    // The card's stream broke, or the track's output went: the track stops
    // where it was heard to, and nothing of it is heard anywhere else.
    void mixerFailed()
    {
        if (state_ != PlayState::Playing)
            return;
        const std::string why = mixer_ ? mixer_->failure() : std::string();
        if (mixer_ && !mixer_->opened()) {
            // Its card did not open for the play: the next try connects afresh.
            connectAfresh();
            reportNoOutput(why);
            halt(PlayState::Stopped);
            tellFinished(false);
            return;
        }
        halt(PlayState::Stopped);
        reportProblem(
            words("GstSession",
                  QT_TRANSLATE_NOOP("GstSession", "The sound output \"%1\" stopped or went away: "
                                                  "\"%2\" stopped at %3 and goes on from there "
                                                  "at the next play, once the output is back"),
                  {outputName_, fileName(), clockText(positionMs())}) +
            (why.empty() ? std::string() : " (" + why + ")"));
        tellFinished(false);
    }

    // The face hears of an end or a failure from the event loop, never from
    // inside this session's own call: the call carries only what the face
    // gave (the device's id), so a device closed meanwhile is passed over.
    void tellFinished(bool ended) const
    {
        if (onFinished)
            QTimer::singleShot(0, [callback = onFinished, ended] { callback(ended); });
    }

    // Flushes the decoder and starts it afresh at `at`; streams that cannot
    // seek (MIDI) start again from the beginning by being opened anew.
    bool seekTo(GstClockTime at, bool wait = true)
    {
        bool ok = false;
        const auto reseat = [&] {
            bool done = seekable_ &&
                        gst_element_seek_simple(
                            pipeline_.get(), GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            static_cast<gint64>(at));
            if (!done) {
                at = 0;
                gst_element_set_state(pipeline_.get(), GST_STATE_READY);
                gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
            }
            ok = wait ? waitForState() : done;
            while (GstMessageRef m{gst_bus_pop_filtered(bus_.get(), GST_MESSAGE_EOS)}) {
            }
        };
        // The track's feed is held off while its decoder starts afresh, so
        // nothing from before the seek reaches the card after it.
        if (mixer_)
            mixer_->reset(track_, reseat);
        else
            reseat();
        startFrames_ = static_cast<std::int64_t>(
            gst_util_uint64_scale_int(at, static_cast<gint>(rate_), GST_SECOND));
        eosSeen_ = false;
        if (endBound_)
            endBound_->stop();
        return ok;
    }

    void halt(PlayState to, bool withGroup = false)
    {
        if (state_ == PlayState::Playing && mixer_) {
            if (withGroup)
                mixer_->stopWithGroup(track_);
            else
                mixer_->halt(track_);
        }
        if (endBound_)
            endBound_->stop();
        state_ = to;
    }

    bool waitForState()
    {
        return gst_element_get_state(pipeline_.get(), nullptr, nullptr, kStateWait) !=
               GST_STATE_CHANGE_FAILURE;
    }

    void drainBus()
    {
        bool failed = false;
        while (GstMessageRef m{gst_bus_pop(bus_.get())}) {
            if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_EOS && !eosSeen_) {
                // The last samples are with the card; they are still to be heard.
                eosSeen_ = true;
                if (state_ == PlayState::Playing)
                    endBound_->start();
            } else if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR) {
                // The decoder has stopped (a read failed): the track stops
                // where it was heard to, and the next play reads afresh.
                const std::string why = errorText(m.get());
                qCWarning(lcSound).noquote() << "Playback stopped:" << QString::fromStdString(why);
                broken_ = true;
                if (state_ == PlayState::Playing) {
                    halt(PlayState::Stopped);
                    reportProblem(
                        words("GstSession",
                              QT_TRANSLATE_NOOP("GstSession",
                                                "\"%1\" could not be read (%2): it stopped at "
                                                "%3 and goes on from there at the next play"),
                              {fileName(), path_, clockText(positionMs())}) +
                        " (" + why + ")");
                    failed = true;
                }
            }
        }
        if (failed)
            tellFinished(false);
    }

    void mixerDrained()
    {
        if (state_ == PlayState::Playing)
            endReached();
    }

    // The card heard nothing from the decoder for a while, although its
    // file has not ended: a read that blocks. The track stops where it was;
    // the decoder goes on by itself once the read returns, so the next
    // play goes on from there.
    void starved()
    {
        if (state_ != PlayState::Playing || eosSeen_)
            return;
        halt(PlayState::Stopped);
        reportProblem(
            words("GstSession",
                  QT_TRANSLATE_NOOP("GstSession", "Reading \"%1\" (%2) does not answer: it stopped "
                                                  "at %3 and goes on from there at the next play"),
                  {fileName(), path_, clockText(positionMs())}));
        tellFinished(false);
    }

    // After a read error the decoder has stopped: it starts again on the
    // file, from where the track was heard to. The window's thread waits
    // for it within a bound; the file's mount has answered (with an
    // error), so it answers again.
    bool readAfresh()
    {
        const GstClockTime at = positionNs();
        bool ok = false;
        const auto reseat = [&] {
            gst_element_set_state(pipeline_.get(), GST_STATE_READY);
            gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
            ok = waitForState();
            if (ok && at > 0 && seekable_)
                ok = gst_element_seek_simple(
                         pipeline_.get(), GST_FORMAT_TIME,
                         static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                         static_cast<gint64>(at)) &&
                     waitForState();
            while (GstMessageRef m{gst_bus_pop_filtered(
                bus_.get(), static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))}) {
            }
        };
        mixer_->reset(track_, reseat);
        startFrames_ = seekable_ ? static_cast<std::int64_t>(gst_util_uint64_scale_int(
                                       at, static_cast<gint>(rate_), GST_SECOND))
                                 : 0;
        eosSeen_ = false;
        if (!ok) {
            reportProblem(words("GstSession",
                                QT_TRANSLATE_NOOP("GstSession", "\"%1\" still cannot be read (%2)"),
                                {fileName(), path_}));
            return false;
        }
        broken_ = false;
        return true;
    }

    void endReached()
    {
        halt(PlayState::Stopped);
        atEnd_ = true;
        tellFinished(true);
    }

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> appSink_;
    GstRef<GstElement> format_;
    PadProbe formatCheck_;
    SignalConnection synthGain_;
    GstRef<GstBus> bus_;
    int rate_ = 48000;
    std::shared_ptr<MixerRegistry> mixers_;
    std::shared_ptr<CardMixer> mixer_;
    OutputLayout layout_;
    int track_ = 0;
    std::unique_ptr<BusWatch> busWatch_;
    std::unique_ptr<QTimer> endBound_; // covers a card that stops moving
    PlayState state_ = PlayState::Stopped;
    bool atEnd_ = false;
    bool eosSeen_ = false;
    bool broken_ = false; // the decoder stopped on an error
    bool seekable_ = false;
    std::int64_t startFrames_ = 0;      // source frames before what the mixer counts
    mutable std::int64_t lengthMs_ = 0; // 0 while the decoder does not know it
    std::string outputName_ =
        words("GstSession", QT_TRANSLATE_NOOP("GstSession", "the default output"));
    std::string outputId_; // the server's name for it; empty: the default
    std::string path_;
    std::optional<ServerFacts> openFacts_; // until the first route
    std::chrono::steady_clock::time_point openFactsAt_;
};

} // namespace

std::unique_ptr<MediaSession> makeSession(SessionParts parts)
{
    return std::make_unique<GstSession>(std::move(parts));
}

void watchBus(MediaSession& session)
{
    static_cast<GstSession&>(session).watchBus();
}

} // namespace mm
