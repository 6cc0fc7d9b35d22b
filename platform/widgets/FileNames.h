#pragma once
// File names are bytes, and most are UTF-8. One that is not still opens:
// each byte that is not part of a UTF-8 character is held in the name as
// the lone surrogate U+DC80 + byte, and given back as that byte. Pure.

#include <QString>

#include <string>
#include <string_view>

QString fileNameFromBytes(std::string_view bytes);
std::string bytesOfFileName(const QString& name);
