#include "platform/multimedia/gst/SoundLog.h"

Q_LOGGING_CATEGORY(lcSound, "tambrel.sound")
