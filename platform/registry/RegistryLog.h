#pragma once
// The settings file's log, on standard error: what became of a file that
// could not be read, and a missing home folder.
// QT_LOGGING_RULES="tambrel.settings.*=false" turns it off.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSettings)
