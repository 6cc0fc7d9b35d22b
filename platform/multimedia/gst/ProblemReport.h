#pragma once
// Problems the sound layer finds outside any command (a card's stream
// breaking, a GO ! that cannot reach the server) are handed, from the event
// loop, to the handler the application installs: its error box. Those of
// one turn of the loop share one call, and the same text is told once.

#include <functional>
#include <string>

namespace mm {

// UI thread.
void reportProblem(const std::string& text);
// UI thread, at start-up. Without a handler, problems are only logged
// (tambrel.sound).
void setProblemHandler(std::function<void(const std::string&)> handler);

} // namespace mm
