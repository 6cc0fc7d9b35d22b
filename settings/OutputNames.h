#pragma once
// The stable names of the eight tracks' outputs, as a REG_MULTI_SZ value:
// eight strings, each with its terminator, then the list's own. An empty
// string is a track with no output chosen. Pure logic, tested from tables.

#include <array>
#include <optional>
#include <string>
#include <string_view>

using TOutputNames = std::array<std::string, 8>;

// Nothing for anything but eight strings and the list's terminator.
std::optional<TOutputNames> parseOutputNames(std::string_view bytes);
std::string formatOutputNames(const TOutputNames& names);
