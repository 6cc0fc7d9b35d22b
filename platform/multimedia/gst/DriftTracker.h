#pragma once
// How far a card's clock runs from the system's, and the single-frame slips
// that keep its tracks in step with the system clock, and so with every
// other card. Pure logic: fed the time and what the card has played, it
// fits a line over all it was given since the card settled, so the noise
// of one reading does not move it.

#include <cstdint>

namespace mm {

class DriftTracker {
public:
    explicit DriftTracker(int rate) : rate_(rate) {}

    // Each chunk: `now` in ns, `played` in frames. +1: repeat one source
    // frame (the card runs fast), -1: skip one (it runs slow), 0: neither.
    // The caller applies it to every track of the card.
    int update(std::uint64_t now, std::int64_t played);

    // The card's rate beside the system clock, in parts per million, once
    // it is known (0 before).
    double ppm() const { return ppm_; }

private:
    void restart(std::uint64_t now, std::int64_t played);

    int rate_;
    bool started_ = false;
    std::uint64_t born_ = 0; // when it was first fed, or fed again after a jump
    std::uint64_t t0_ = 0;
    std::int64_t p0_ = 0;
    // Least squares of played frames (less p0) on seconds (since t0).
    double n_ = 0, st_ = 0, sp_ = 0, stt_ = 0, stp_ = 0, spp_ = 0;
    std::int64_t slips_ = 0; // frames repeated less frames skipped
    double ppm_ = 0;
};

} // namespace mm
