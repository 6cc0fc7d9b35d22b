#pragma once
// Problems the sound layer finds outside any command (a card's stream
// breaking, a GO ! that cannot reach the server) reach the error box as an
// exception raised from the event loop. Those of one turn of the loop share
// one box, and the same text is told once.

#include <string>

namespace mm {

// UI thread.
void reportProblem(const std::string& text);

} // namespace mm
