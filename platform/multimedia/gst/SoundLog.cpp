#include "platform/multimedia/gst/SoundLog.h"

// Debug messages are off unless the rules turn them on.
Q_LOGGING_CATEGORY(lcSound, "tambrel.sound", QtInfoMsg)
