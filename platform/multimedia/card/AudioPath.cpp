/*
 * Keeps one flag per thread, raised and lowered by a scope object's lifetime.
 */
#include "platform/multimedia/card/AudioPath.h"

namespace mm {
namespace {
thread_local bool t_inAudioPath = false;
} // namespace

bool inAudioPath()
{
    return t_inAudioPath;
}

AudioPathScope::AudioPathScope()
{
    t_inAudioPath = true;
}

AudioPathScope::~AudioPathScope()
{
    // Clears the flag outright, so scopes on one thread must not nest.
    t_inAudioPath = false;
}

} // namespace mm
