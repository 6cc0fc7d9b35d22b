/*
 * Sets up what a test runs in: folders, the media engine, canned dialog answers and waits on the
 * event loop. The engine, the DialogHooks functions and PULSE_SERVER are shared by the whole
 * process, so helpers that replace them must not overlap. The waits pump the Qt loop in short
 * slices, and the two timing helpers post timers to that loop and see when they run.
 */
#include "support/TestEnv.h"

#include "platform/multimedia/gst/GstEngine.h"
#include "platform/registry/HiveFile.h"
#include "platform/widgets/DialogHooks.h"
#include "platform/widgets/OpenDialog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstdlib>

namespace test {
namespace fs = std::filesystem;

fs::path scratch(const std::string& sub)
{
    const char* base = std::getenv("TAMBREL_TEST_TMP");
    fs::path p = base ? fs::path(base) : fs::temp_directory_path() / "tambrel-test";
    if (!sub.empty())
        p /= sub;
    // Files already there stay, so a test that needs an empty folder must clear it itself.
    fs::create_directories(p);
    return p;
}

fs::path hivePath()
{
    return reg::HiveFile::defaultPath();
}

void freshSettings()
{
    std::error_code ec;
    fs::remove_all(hivePath().parent_path(), ec);
}

mm::FakeEngine& installFakeEngine(int outputs)
{
    auto engine = std::make_unique<mm::FakeEngine>();
    for (int i = 1; i <= outputs; ++i)
        engine->devices.push_back({"Output " + std::to_string(i), "out" + std::to_string(i)});
    // Taken before the move empties the pointer; it is good only as long as the installed engine
    // lives.
    mm::FakeEngine& ref = *engine;
    mm::installEngine(std::move(engine));
    return ref;
}

ServerSwitch::ServerSwitch()
{
    const char* server = std::getenv("PULSE_SERVER");
    saved_ = server ? server : "";
}

ServerSwitch::~ServerSwitch()
{
    ::setenv("PULSE_SERVER", saved_.c_str(), 1);
    installRealEngine();
}

void ServerSwitch::use(const std::string& server)
{
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    installRealEngine();
}

void installRealEngine()
{
    mm::installEngine(std::make_unique<mm::GstEngine>());
}

Dialogs::Dialogs()
{
    DialogHooks::messageBox = [this](const QString&, const QString& text) { errors << text; };
    // The request is recorded before it is answered, so a cancelled dialog counts too. An empty
    // queue also cancels.
    DialogHooks::openFile = [this](const TOpenDialog& d) -> std::optional<QString> {
        ++fileDialogs;
        lastFilterIndex = d.filterIndex();
        lastFilters = d.nameFilters();
        lastStartFile = d.fileName();
        if (files.empty())
            return std::nullopt;
        const QString answer = files.front();
        files.pop_front();
        if (answer.isNull())
            return std::nullopt;
        return answer;
    };
}

Dialogs::~Dialogs()
{
    DialogHooks::messageBox = nullptr;
    DialogHooks::openFile = nullptr;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds time)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

} // namespace test

namespace test {

bool responsive()
{
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    return waitUntil([&] { return fired; }, std::chrono::milliseconds(500));
}

qint64 pressTook(QWidget* button)
{
    qint64 took = -1;
    QElapsedTimer t;
    // The clock starts inside the first timer, so time spent getting there is not counted. The
    // second is posted once the click returns: a handler that blocks for 300 ms gives about 300.
    QTimer::singleShot(0, button, [&] {
        t.start();
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        QTimer::singleShot(0, button, [&] { took = t.elapsed(); });
    });
    waitUntil([&] { return took >= 0; }, std::chrono::seconds(20));
    return took;
}

} // namespace test
