#pragma once
#include <QCoreApplication>
#include <QString>

#include <string>

namespace mm {

// A text the user reads, in their language where a translation has it;
// `arg` fills its %1.
inline std::string words(const char* english, const std::string& arg = {})
{
    QString t = QCoreApplication::translate("GstSession", english);
    if (t.contains(QLatin1String("%1")))
        t = t.arg(QString::fromStdString(arg));
    return t.toStdString();
}

} // namespace mm
