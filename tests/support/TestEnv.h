#pragma once
// Helpers shared by the tests: a private config folder, the fake media
// engine, answered dialogs, and waiting on events with a timeout.

#include "support/FakeEngine.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

namespace test {

// The per-test scratch folder (from TAMBREL_TEST_TMP), made fresh on demand.
std::filesystem::path scratch(const std::string& sub = {});
// Removes the program's settings folder under the test's own XDG_CONFIG_HOME.
void freshSettings();
std::filesystem::path hivePath();

// Puts a fake engine with `outputs` devices ("Output 1"...) in place.
mm::FakeEngine& installFakeEngine(int outputs = 3);
// Puts the real GStreamer engine back (forgetting the catalogue).
void installRealEngine();

// Answers the program's dialogs: captured error boxes, queued file choices.
class Dialogs {
public:
    Dialogs();
    ~Dialogs();
    QStringList errors;        // error box texts, in order
    std::deque<QString> files; // a null QString answers Cancel
    int fileDialogs = 0;
    int lastFilterIndex = -1;
    QStringList lastFilters;
    QString lastStartFile;
};

// Points the program at another sound server (PULSE_SERVER) with a fresh
// real engine, and puts back the one before when it goes.
class ServerSwitch {
public:
    ServerSwitch();
    ~ServerSwitch();
    ServerSwitch(const ServerSwitch&) = delete;
    ServerSwitch& operator=(const ServerSwitch&) = delete;
    void use(const std::string& server);

private:
    std::string saved_;
};

// Processes events until `done` holds or the timeout passes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
void processEventsFor(std::chrono::milliseconds time);
// True when the event loop runs a timer promptly: the window responds.
bool responsive();
// How long a click on `button` holds the window's thread (ms): from the
// event that clicks to the first one the event loop runs after it, on the
// loop's own timer. -1 if the loop never got there.
qint64 pressTook(QWidget* button);

} // namespace test
