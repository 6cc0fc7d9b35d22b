#pragma once
// GO ! pressed again and again on eight tracks of a short click, and what the
// rig heard of each press: how far apart the outputs started and how long
// after the press the first of them was heard.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr int kClickFrames = 4800; // 100 ms ramp
constexpr int kSlotMs = 400;       // one press and its silence

struct Press {
    Clock::time_point go;
    double uiCostMs = 0;
};

inline double sinceStart(Clock::time_point t, Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(t - start).count();
}

// Onsets per channel for each burst of sound in the recording. Presses are
// told apart by the silence between them; the recorder tells when each
// recorded frame was rendered, on the steady clock.
struct Onsets {
    std::vector<double> skewFrames;
    std::vector<double> goToSoundMs;
    int exactStarts = 0;
    int starts = 0;
};

struct Burst {
    std::int64_t from, to;
};

inline std::vector<Burst> bursts(const std::vector<std::int16_t>& rec)
{
    std::vector<Burst> out;
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    std::int64_t last = -1;
    for (std::int64_t f = 0; f < frames; ++f) {
        bool loud = false;
        for (int ch = 0; ch < test::kRigChannels && !loud; ++ch)
            loud = rec[static_cast<std::size_t>(f * test::kRigChannels + ch)] != 0;
        if (!loud)
            continue;
        if (out.empty() || f - last > 4800)
            out.push_back({f, f + 1});
        out.back().to = f + 1;
        last = f;
    }
    return out;
}

// `timing`: a recorder that says when each recorded frame was rendered.
template <typename Timing>
Onsets analyse(const std::vector<std::int16_t>& rec, const Timing& timing,
               const std::vector<Burst>& found, std::size_t first,
               const std::vector<Press>& presses)
{
    Onsets out;
    for (std::size_t i = 0; i < presses.size() && first + i < found.size(); ++i) {
        const Burst& b = found[first + i];
        std::int64_t lo = INT64_MAX, hi = -1;
        for (int ch = 0; ch < test::kRigChannels; ++ch) {
            const auto st = test::analyse(rec, ch, b.from, b.to, 0);
            if (st.onset < 0)
                continue;
            lo = std::min(lo, st.onset);
            hi = std::max(hi, st.onset);
            ++out.starts;
            if (rec[static_cast<std::size_t>(st.onset * test::kRigChannels + ch)] == 1)
                ++out.exactStarts;
        }
        if (hi < 0)
            continue;
        out.skewFrames.push_back(static_cast<double>(hi - lo));
        if (std::getenv("BENCH_VERBOSE"))
            std::printf("   press %zu: skew %lld frames\n", i + 1, static_cast<long long>(hi - lo));
        const double goMs =
            std::chrono::duration<double, std::milli>(presses[i].go.time_since_epoch()).count();
        out.goToSoundMs.push_back(timing.renderedAtMs(lo) - goMs);
    }
    return out;
}

// GO ! pressed `presses` times, each left to sound, then every track rewound.
inline std::vector<Press> pressGo(TForm1& form, int presses)
{
    std::vector<Press> out;
    for (int i = 0; i < presses; ++i) {
        Press p;
        p.go = Clock::now();
        form.btGoClick(form.btGo);
        p.uiCostMs = sinceStart(Clock::now(), p.go);
        out.push_back(p);
        test::processEventsFor(std::chrono::milliseconds(kSlotMs));
        for (TMediaPlayer* mp : *PlayerList)
            mp->Previous();
    }
    return out;
}

} // namespace bench
