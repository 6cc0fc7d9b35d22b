#include "platform/multimedia/gst/HeardClock.h"

#include <algorithm>

namespace mm {

void HeardClock::add(std::uint64_t now, std::int64_t heard)
{
    zero_[next_] = static_cast<double>(now) - static_cast<double>(heard) * 1e9 / rate_;
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
}

std::uint64_t HeardClock::timeOf(std::int64_t frame) const
{
    if (count_ == 0)
        return 0;
    const double zero = *std::min_element(zero_.begin(), zero_.begin() + count_);
    const double at = zero + static_cast<double>(frame) * 1e9 / rate_;
    return at > 0 ? static_cast<std::uint64_t>(at + 0.5) : 0;
}

} // namespace mm
