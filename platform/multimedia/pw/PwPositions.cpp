/*
 * Translates channel positions between the sound server's numbers and PipeWire's, in both
 * directions, through one shared table and then a range of auxiliary channels matched by offset.
 * Positions outside both are handled differently each way, so they do not survive a round trip.
 */
#include "platform/multimedia/pw/PwPositions.h"

#include "platform/multimedia/gst/ServerFacts.h"

#include <spa/param/audio/raw.h>

#include <array>
#include <utility>

namespace mm {
namespace {

// The named positions both know: {server, PipeWire}.
constexpr std::array<std::pair<int, std::uint32_t>, 19> kNamed{{
    {0, SPA_AUDIO_CHANNEL_MONO}, {1, SPA_AUDIO_CHANNEL_FL},   {2, SPA_AUDIO_CHANNEL_FR},
    {3, SPA_AUDIO_CHANNEL_FC},   {4, SPA_AUDIO_CHANNEL_RL},   {5, SPA_AUDIO_CHANNEL_RR},
    {6, SPA_AUDIO_CHANNEL_RC},   {7, SPA_AUDIO_CHANNEL_LFE},  {8, SPA_AUDIO_CHANNEL_FLC},
    {9, SPA_AUDIO_CHANNEL_FRC},  {10, SPA_AUDIO_CHANNEL_SL},  {11, SPA_AUDIO_CHANNEL_SR},
    {44, SPA_AUDIO_CHANNEL_TC},  {45, SPA_AUDIO_CHANNEL_TFL}, {46, SPA_AUDIO_CHANNEL_TFR},
    {47, SPA_AUDIO_CHANNEL_TFC}, {48, SPA_AUDIO_CHANNEL_TRL}, {49, SPA_AUDIO_CHANNEL_TRR},
    {50, SPA_AUDIO_CHANNEL_TRC},
}};

} // namespace

int serverPositionOf(std::uint32_t spa, int index)
{
    using namespace server_position;
    for (const auto& [server, own] : kNamed)
        if (own == spa)
            return server;
    // Auxiliary channels keep their offset: AUX5 becomes kAux0 + 5.
    if (spa >= SPA_AUDIO_CHANNEL_AUX0 && spa < SPA_AUDIO_CHANNEL_AUX0 + kAuxCount)
        return kAux0 + static_cast<int>(spa - SPA_AUDIO_CHANNEL_AUX0);
    // An unmatched position is numbered by its place in the stream, so channels 2 and 3 stay
    // distinct. The remainder keeps large indexes in range; index must not be negative.
    return kAux0 + index % kAuxCount;
}

std::uint32_t spaPositionOf(int server)
{
    using namespace server_position;
    for (const auto& [number, own] : kNamed)
        if (number == server)
            return own;
    if (server >= kAux0 && server < kAux0 + kAuxCount)
        return SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(server - kAux0);
    // No channel index is available here to number it by.
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

} // namespace mm
