#pragma once
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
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

// The same with %1, %2, ... filled in order.
inline std::string words(const char* context, const char* english,
                         std::initializer_list<std::string> args)
{
    QString t = QCoreApplication::translate(context, english);
    for (const std::string& a : args)
        t = t.arg(QString::fromStdString(a));
    return t.toStdString();
}

// A place in a track as the user reads it: m:ss.
inline std::string clockText(std::int64_t ms)
{
    const std::int64_t s = std::max<std::int64_t>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0')).toStdString();
}

} // namespace mm
