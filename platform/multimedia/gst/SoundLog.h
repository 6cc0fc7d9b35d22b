#pragma once
// The sound layer's log: QT_LOGGING_RULES="tambrel.sound.*=false" turns it
// off, "tambrel.sound.debug=true" shows more.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSound)
