#include "platform/multimedia/card/TrackFeed.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace mm {
namespace {

// The feeder wakes when a decoder hands over a block, and at least this
// often.
constexpr auto kPumpEvery = std::chrono::milliseconds(20);
// How long a new feed or a reseat waits for the decoder's first block.
constexpr GstClockTime kFirstBlockWait = 200 * GST_MSECOND;

// The feeds the feeder's thread pumps. Made once and kept for the process's
// life: the thread may outlive everything else at exit.
struct Feeder {
    std::mutex mutex;
    std::condition_variable poked;
    bool due = false;                            // guarded by mutex
    std::vector<std::weak_ptr<TrackFeed>> feeds; // guarded by mutex

    Feeder()
    {
        std::thread([this] { run(); }).detach();
    }

    void add(std::weak_ptr<TrackFeed> feed)
    {
        std::lock_guard lock(mutex);
        feeds.push_back(std::move(feed));
    }

    // A decoder's streaming thread, or any other: a block is ready.
    void poke()
    {
        {
            std::lock_guard lock(mutex);
            due = true;
        }
        poked.notify_one();
    }

    // The feeder's thread.
    void run()
    {
        pthread_setname_np(pthread_self(), "tambrel-feed");
        std::vector<std::shared_ptr<TrackFeed>> now;
        for (;;) {
            now.clear();
            {
                std::unique_lock lock(mutex);
                poked.wait_for(lock, kPumpEvery, [&] { return due; });
                due = false;
                std::erase_if(feeds, [&](const std::weak_ptr<TrackFeed>& w) {
                    if (auto f = w.lock()) {
                        now.push_back(std::move(f));
                        return false;
                    }
                    return true;
                });
            }
            for (const auto& f : now)
                f->pump();
            now.clear(); // the last reference to a feed may go here, off the window's thread
        }
    }
};

Feeder& feeder()
{
    static auto* f = new Feeder;
    return *f;
}

GstFlowReturn onSample(GstAppSink*, gpointer)
{
    feeder().poke();
    return GST_FLOW_OK;
}

} // namespace

TrackFeed::TrackFeed(GstAppSink* sink, int channels, std::int64_t capacityFrames,
                     std::int64_t lowFrames, std::function<void()> low)
    : sink_(GST_APP_SINK(gst_object_ref(sink))), lowFrames_(lowFrames), low_(std::move(low)),
      ring_(channels, capacityFrames)
{
}

std::shared_ptr<TrackFeed> TrackFeed::make(GstAppSink* sink, int channels,
                                           std::int64_t capacityFrames, std::int64_t lowFrames,
                                           std::function<void()> low, bool awaitFirst)
{
    auto feed =
        std::make_shared<TrackFeed>(sink, channels, capacityFrames, lowFrames, std::move(low));
    // The feeder hears of each block the decoder hands over.
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    callbacks.new_preroll = onSample;
    gst_app_sink_set_callbacks(sink, &callbacks, nullptr, nullptr);
    if (awaitFirst) {
        // The decoder's first block is there before a GO ! that follows the
        // load at once: a track whose ring is still empty when its start
        // is rendered would start late, however slow the feeder is to run.
        std::unique_lock lock(feed->mutex_);
        feed->pumpHeld(lock, kFirstBlockWait);
    }
    feeder().add(feed);
    return feed;
}

void TrackFeed::dropHeld()
{
    if (held_)
        gst_buffer_unmap(gst_sample_get_buffer(held_.get()), &map_);
    held_.reset();
    heldAt_ = 0;
}

std::int64_t TrackFeed::reseat(const std::function<void()>& reseat)
{
    std::unique_lock lock(mutex_);
    // The sample held goes first: the app sink reuses its sample for what
    // comes after a seek, and one we still hold it cannot change.
    dropHeld();
    reseat();
    ring_.markEnd(-1);
    const std::int64_t from = ring_.written();
    // The decoder's first block is there before a start that follows, so
    // tracks rewound by one GO ! start on one sample however slow their
    // decoders are to begin again.
    pumpHeld(lock, kFirstBlockWait);
    return from;
}

void TrackFeed::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropHeld();
    sink_.reset();
}

void TrackFeed::pump()
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock())
        pumpHeld(lock, 0);
}

void TrackFeed::pumpHeld(std::unique_lock<std::mutex>&, GstClockTime firstWait)
{
    if (closed_)
        return;
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(ring_.channels());
    // A ring that held less than its card renders ahead may have run dry
    // there: the card hears at once that it has more.
    const bool wasLow = ring_.written() - ring_.released() < lowFrames_;
    const std::int64_t before = ring_.written();
    struct Tell {
        const TrackFeed& feed;
        bool wasLow;
        std::int64_t before;
        ~Tell()
        {
            if (wasLow && feed.ring_.written() > before && feed.low_)
                feed.low_();
        }
    } tell{*this, wasLow, before};
    for (;;) {
        if (!held_) {
            held_.reset(gst_app_sink_try_pull_sample(sink_.get(), std::exchange(firstWait, 0)));
            if (!held_) {
                if (ring_.end() < 0 && gst_app_sink_is_eos(sink_.get()))
                    ring_.markEnd(ring_.written());
                return;
            }
            GstBuffer* buffer = gst_sample_get_buffer(held_.get()); // not a new reference
            if (!buffer || !gst_buffer_map(buffer, &map_, GST_MAP_READ)) {
                held_.reset();
                continue;
            }
            heldAt_ = 0;
        }
        const std::size_t left = (map_.size - heldAt_) / frameBytes;
        const std::int64_t took =
            ring_.write(reinterpret_cast<const std::int16_t*>(map_.data + heldAt_),
                        static_cast<std::int64_t>(left));
        heldAt_ += static_cast<std::size_t>(took) * frameBytes;
        if (static_cast<std::size_t>(took) < left)
            return; // the ring is full: the rest waits
        dropHeld();
    }
}

} // namespace mm
