#pragma once
// The show controllers' log: each cue at debug level, what could not be
// opened as a warning. QT_LOGGING_RULES="tambrel.control.debug=true" shows
// every message taken and every datagram dropped.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcControl)
