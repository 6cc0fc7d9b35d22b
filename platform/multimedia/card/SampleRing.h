#pragma once
// A track's decoded samples on their way to its card: one thread writes
// (the feeder), one reads (the card's audio thread). The reader does not
// consume as it reads: it may read the same frames again, from any frame
// it has not yet released, because what the server still holds is rendered
// anew whenever the user acts. Frames are counted from the ring's birth and
// never wrap; only their storage does.
//
// Pure logic, lock-free: the reader never waits for the writer nor the
// writer for the reader. Storage is made once, by its constructor.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mm {

class SampleRing {
public:
    SampleRing(int channels, std::int64_t capacityFrames)
        : channels_(std::max(1, channels)), capacity_(std::max<std::int64_t>(1, capacityFrames)),
          data_(static_cast<std::size_t>(capacity_ * channels_), 0)
    {
    }
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    int channels() const { return channels_; }
    std::int64_t capacity() const { return capacity_; }

    // Writer. Frames that fit now, beside what the reader still keeps.
    std::int64_t writable() const
    {
        return capacity_ - (written_.load(std::memory_order_relaxed) -
                            released_.load(std::memory_order_acquire));
    }
    // Writer. Appends up to `frames` frames; how many it took.
    std::int64_t write(const std::int16_t* samples, std::int64_t frames)
    {
        const std::int64_t n = std::clamp<std::int64_t>(frames, 0, writable());
        std::int64_t at = written_.load(std::memory_order_relaxed);
        for (std::int64_t left = n; left > 0;) {
            const std::int64_t slot = at % capacity_;
            const std::int64_t run = std::min(left, capacity_ - slot);
            std::copy_n(samples, run * channels_, data_.data() + slot * channels_);
            samples += run * channels_;
            at += run;
            left -= run;
        }
        written_.store(at, std::memory_order_release);
        return n;
    }
    // Writer: the frame after the last one there will ever be, from here on
    // (-1: none known). Set after the frames it follows are written.
    void markEnd(std::int64_t frame) { end_.store(frame, std::memory_order_release); }

    // Either side. The frame after the last one written.
    std::int64_t written() const { return written_.load(std::memory_order_acquire); }
    std::int64_t end() const { return end_.load(std::memory_order_acquire); }
    std::int64_t released() const { return released_.load(std::memory_order_acquire); }

    // Reader. Frames from `frame` on that can be read in one piece (up to
    // the storage's edge), and where they are; 0 when none is there yet.
    std::int64_t readable(std::int64_t frame, const std::int16_t** samples) const
    {
        const std::int64_t have = written_.load(std::memory_order_acquire) - frame;
        if (have <= 0 || frame < released_.load(std::memory_order_relaxed))
            return 0;
        const std::int64_t slot = frame % capacity_;
        *samples = data_.data() + slot * channels_;
        return std::min(have, capacity_ - slot);
    }
    // Reader: frames before `frame` will not be read again.
    void release(std::int64_t frame)
    {
        if (frame > released_.load(std::memory_order_relaxed))
            released_.store(std::min(frame, written()), std::memory_order_release);
    }

private:
    const int channels_;
    const std::int64_t capacity_;
    std::vector<std::int16_t> data_;
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> released_{0};
    std::atomic<std::int64_t> end_{-1};
};

} // namespace mm
