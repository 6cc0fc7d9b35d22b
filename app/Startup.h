#pragma once
#include "app/ShowControl.h"

#include <functional>
#include <string>
#include <vector>

// Sets the application up, creates its windows in order, runs the event loop
// and tears everything down. Once the loop has started, `files` (paths from
// the command line, relative to the working folder) are loaded into tracks
// 1, 2, ..., then `whenRunning` runs. Show controllers are listened to as
// `control` says, from the window's creation to its end.
int runTambrel(int argc, char** argv, const std::function<void()>& whenRunning = {},
               const std::vector<std::string>& files = {}, const ShowControlOptions& control = {});
