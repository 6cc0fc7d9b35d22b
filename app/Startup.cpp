#include "app/Startup.h"

#include "about/About.h"
#include "deck/Unit1.h"
#include "platform/multimedia/gst/GstEngine.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/FileNames.h"

#include <QDir>
#include <QStringList>
#include <QTimer>
#include <memory>

int runTambrel(int argc, char** argv, const std::function<void()>& whenRunning,
               const std::vector<std::string>& files, const ShowControlOptions& control)
{
    TApplication application(argc, argv);
    application.setTitle(QStringLiteral("Tambrel"));
    // A logout may come while a box of the start-up is shown.
    application.catchTerminationSignals();
    // The sound goes through GStreamer, unless a test has put its own in.
    if (!mm::hasEngine())
        mm::installEngine(std::make_unique<mm::GstEngine>());

    auto mainWindow = std::make_unique<TForm1>();
    Form1 = mainWindow.get();
    auto about = std::make_unique<TfmAbout>(mainWindow.get());
    fmAbout = about.get();

    auto showControl = std::make_unique<ShowControl>(*mainWindow, control);

    application.closeOnTerminationSignals(Form1);
    Form1->show();
    if (!files.empty()) {
        QStringList paths;
        for (const std::string& file : files)
            paths << QDir::current().absoluteFilePath(fileNameFromBytes(file));
        // On the event loop, as a Load would run: an error box of one file
        // does not hold the window from showing.
        QTimer::singleShot(0, Form1, [paths] { Form1->LoadFiles(1, paths); });
    }
    if (whenRunning)
        QTimer::singleShot(0, &application, whenRunning);
    application.exec();

    // No cue may reach a window that is going.
    showControl.reset();
    // The application destroys its windows, the last made first.
    about.reset();
    fmAbout = nullptr;
    mainWindow.reset();
    Form1 = nullptr;
    return 0;
}
