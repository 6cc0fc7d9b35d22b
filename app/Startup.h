#pragma once
#include <functional>

// Sets the application up, creates its windows in order, runs the event loop
// and tears everything down. `whenRunning` runs once the loop has started.
int runTambrel(int argc, char** argv, const std::function<void()>& whenRunning = {});
