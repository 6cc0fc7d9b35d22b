/*
 * Turns each reading into the time at which frame 0 would have been heard, keeps those in a ring,
 * and converts between frames and times from the earliest one kept.
 */
#include "platform/multimedia/gst/HeardClock.h"

#include <algorithm>
#include <cmath>

namespace mm {

void HeardClock::add(std::uint64_t now, std::int64_t heard)
{
    zero_[next_] = static_cast<double>(now) - static_cast<double>(heard) * 1e9 / rate_;
    next_ = (next_ + 1) % window_;
    count_ = std::min(count_ + 1, window_);
}

double HeardClock::zero() const
{
    // The ring fills from slot 0, so before it wraps the first count_ slots are the valid ones.
    return *std::min_element(zero_.begin(), zero_.begin() + count_);
}

std::int64_t HeardClock::frameAt(std::uint64_t at) const
{
    if (count_ == 0)
        return 0;
    return static_cast<std::int64_t>(
        std::llround((static_cast<double>(at) - zero()) * rate_ / 1e9));
}

std::uint64_t HeardClock::timeOf(std::int64_t frame) const
{
    if (count_ == 0)
        return 0;
    const double zero = this->zero();
    const double at = zero + static_cast<double>(frame) * 1e9 / rate_;
    return at > 0 ? static_cast<std::uint64_t>(at + 0.5) : 0;
}

} // namespace mm
