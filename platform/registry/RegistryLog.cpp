/*
 * Defines the settings log category, with debug messages off by default.
 */
#include "platform/registry/RegistryLog.h"

Q_LOGGING_CATEGORY(lcSettings, "tambrel.settings", QtInfoMsg)
