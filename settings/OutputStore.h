#pragma once
// The per-user record of the output chosen for each of the eight tracks.

#include "settings/OutputNames.h"

#include <array>
#include <cstdint>

// Byte k - 1 is track k's selector index, as its low eight bits (255 for none).
using TOutputAssignments = std::array<std::uint8_t, 8>;

// Fills `outputs` (all zeros on entry) as far as the store holds it.
// Raises ERegistryException for a stored value of the wrong kind.
void LoadOutputs(TOutputAssignments& outputs);
// Fills `names` (all empty on entry) with the stored names of the tracks'
// outputs that still hold: those saved beside the number `outputs` has now
// for their track. A file without them, or with anything but eight names,
// leaves them empty without a word: older files are still read by their
// numbers as before.
void LoadOutputNames(TOutputNames& names, const TOutputAssignments& outputs);
// Raise ERegistryException when the value cannot be written.
void SaveOutputs(const TOutputAssignments& outputs);
// Writes the names with the numbers they are saved beside (`outputs`, as
// SaveOutputs wrote them).
void SaveOutputNames(const TOutputNames& names, const TOutputAssignments& outputs);
