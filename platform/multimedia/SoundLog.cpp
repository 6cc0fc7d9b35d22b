/*
 * Defines the logging category lcSound, which Qt's logging rules filter as "tambrel.sound".
 */
#include "platform/multimedia/SoundLog.h"

Q_LOGGING_CATEGORY(lcSound, "tambrel.sound")
