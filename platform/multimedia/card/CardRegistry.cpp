/*
 * Finds a card's mixer by a key built from its layout and keeps only weak references, so a mixer
 * lives no longer than its users hold it.
 */
#include "platform/multimedia/card/CardRegistry.h"

namespace mm {

std::shared_ptr<CardMixer> MixerRegistry::mixerFor(const OutputLayout& layout,
                                                   const std::string& client, std::string* error)
{
    const std::string key = layout.sink + '/' + layout.device + '/' + std::to_string(layout.rate) +
                            '/' + std::to_string(layout.sinkChannels.channels) + '/' +
                            std::to_string(layout.sinkChannels.mask);
    if (auto existing = mixers_[key].lock(); existing && !existing->failed())
        return existing;
    auto fresh = CardMixer::open(layout, client, error);
    // A failed open leaves a null entry, so the next ask tries again.
    mixers_[key] = fresh;
    return fresh;
}

} // namespace mm
