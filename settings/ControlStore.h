#pragma once
// The OSC port kept beside the output choices: written only when the user
// gives --osc-port, read at every start.

#include <optional>

// The stored port (0: off); nothing where none was ever given. Raises
// ERegistryException for a stored value of the wrong kind.
std::optional<int> LoadOscPort();
// Raises ERegistryException when the value cannot be written.
void SaveOscPort(int port);
