#pragma once
// The stable names of the eight tracks' outputs, as a REG_MULTI_SZ value:
// eight strings, each with its terminator, then the list's own. An empty
// string is a track with no output chosen. Beside them, the eight numbers
// they were saved with. Pure logic, tested from tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using TOutputNames = std::array<std::string, 8>;
// The byte of each track's output number that its name was saved beside.
using TNamedNumbers = std::array<std::uint8_t, 8>;

// Nothing for anything but eight strings and the list's terminator.
std::optional<TOutputNames> parseOutputNames(std::string_view bytes);
std::string formatOutputNames(const TOutputNames& names);

// The names that may still choose their track's output: those whose track
// holds the very number they were saved beside. A number changed since (by
// hand, by a script, by an older version that knows only the numbers) rules
// as it always did, so its name is dropped; without the saved numbers no
// name can be trusted.
TOutputNames namesStillHeld(const TOutputNames& names,
                            const std::optional<TNamedNumbers>& savedBeside,
                            const std::array<std::uint8_t, 8>& numbers);
