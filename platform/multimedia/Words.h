#pragma once
#include <QCoreApplication>
#include <QString>

#include <string>

namespace mm {

// A text of the sound layer that the user reads, in their language where a
// translation has it; `context` is the one its QT_TRANSLATE_NOOP names, and
// `arg` fills its %1.
inline std::string words(const char* context, const char* english, const std::string& arg = {})
{
    QString t = QCoreApplication::translate(context, english);
    if (t.contains(QLatin1String("%1")))
        t = t.arg(QString::fromStdString(arg));
    return t.toStdString();
}

} // namespace mm
