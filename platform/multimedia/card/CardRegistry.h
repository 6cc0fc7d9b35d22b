#pragma once
// The card streams in use, one per card and format; a broken one is
// replaced at the next ask. Window's thread.

#include "platform/multimedia/card/CardMixer.h"

#include <map>
#include <memory>
#include <string>

namespace mm {

class MixerRegistry {
public:
    std::shared_ptr<CardMixer> mixerFor(const OutputLayout& layout, const std::string& client,
                                        std::string* error);

private:
    std::map<std::string, std::weak_ptr<CardMixer>> mixers_;
};

} // namespace mm
