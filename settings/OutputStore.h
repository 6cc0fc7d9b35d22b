#pragma once
// The per-user record of the output chosen for each of the eight tracks.

#include <array>
#include <cstdint>

// Byte k - 1 is track k's selector index, as its low eight bits (255 for none).
using TOutputAssignments = std::array<std::uint8_t, 8>;

// Fills `outputs` (all zeros on entry) as far as the store holds it.
// Raises ERegistryException for a stored value of the wrong kind.
void LoadOutputs(TOutputAssignments& outputs);
// Raises ERegistryException when the value cannot be written.
void SaveOutputs(const TOutputAssignments& outputs);
