#include "platform/multimedia/gst/DriftTracker.h"

#include <cmath>

namespace mm {
namespace {

// A card is trusted to have settled after this long, and its line after
// this much more: the server's latency moves while a stream starts.
constexpr double kSettleSeconds = 1.0;
constexpr double kFitSeconds = 1.0;
// Its tracks are kept within this many milliseconds of the system clock,
// so two cards stay within twice that of each other.
constexpr double kToleranceMs = 0.25;
// A reading this far from the line is a jump (a stalled server, a latency
// change, a chunk the server did without), not drift: the fit starts
// again. One chunk: a smaller step left in the fit bends it by as much as
// it is, and a card that cannot drift would slip.
constexpr double kJumpMs = 2.5;
// A slip is made only where the line's own uncertainty, this many standard
// errors, cannot account for it: readings that wake late now and then bend
// a short fit by tens of ppm, and a card on the system clock must not slip.
constexpr double kSureErrors = 2.0;

} // namespace

void DriftTracker::restart(std::uint64_t now, std::int64_t played)
{
    if (!started_)
        born_ = now;
    started_ = true;
    t0_ = now;
    p0_ = played;
    n_ = st_ = sp_ = stt_ = stp_ = spp_ = 0;
    slips_ = 0;
}

int DriftTracker::update(std::uint64_t now, std::int64_t played)
{
    if (!started_ || now < t0_ || played < p0_) {
        restart(now, played);
        return 0;
    }
    if (static_cast<double>(now - born_) / 1e9 < kSettleSeconds) {
        restart(now, played); // the anchor moves along until the card has settled
        return 0;
    }
    const double t = static_cast<double>(now - t0_) / 1e9;
    const double p = static_cast<double>(played - p0_);
    const double perMs = rate_ / 1000.0;
    if (n_ >= 2) {
        const double slope = (n_ * stp_ - st_ * sp_) / (n_ * stt_ - st_ * st_);
        const double offset = (sp_ - slope * st_) / n_;
        if (std::abs(offset + slope * t - p) > kJumpMs * perMs) {
            started_ = false; // settles again
            restart(now, played);
            return 0;
        }
    }
    n_ += 1;
    st_ += t;
    sp_ += p;
    stt_ += t * t;
    stp_ += t * p;
    spp_ += p * p;
    const double span = n_ * stt_ - st_ * st_;
    if (t < kFitSeconds || span <= 0)
        return 0;
    const double slope = (n_ * stp_ - st_ * sp_) / span; // frames a second
    ppm_ = (slope / rate_ - 1.0) * 1e6;
    // How many frames ahead of the system clock the card's tracks are now,
    // and how unsure that is from the scatter about the line.
    const double ahead = (slope - rate_) * t - static_cast<double>(slips_);
    const double residual =
        std::max(0.0, (n_ * spp_ - sp_ * sp_) - slope * (n_ * stp_ - st_ * sp_));
    const double slopeError = n_ > 2 ? std::sqrt(residual / ((n_ - 2) * span)) : 0.0;
    const double tolerance = kToleranceMs * perMs + kSureErrors * slopeError * t;
    if (ahead > tolerance) {
        ++slips_;
        return 1;
    }
    if (ahead < -tolerance) {
        --slips_;
        return -1;
    }
    return 0;
}

} // namespace mm
