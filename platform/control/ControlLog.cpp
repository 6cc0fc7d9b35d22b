/*
 * Defines the category the control code logs through, with debug messages off by default.
 */
#include "platform/control/ControlLog.h"

Q_LOGGING_CATEGORY(lcControl, "tambrel.control", QtInfoMsg)
