#pragma once
#include <cstddef>
#include <string>

namespace mm {
// Copies as much of a UTF-8 name as fits into a fixed field with its NUL,
// never splitting a multi-byte character.
void copyDeviceName(const std::string& name, char* field, std::size_t fieldSize);
} // namespace mm
