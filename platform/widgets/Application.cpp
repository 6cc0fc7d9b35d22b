#include "platform/widgets/Application.h"

#include "Version.h"
#include "platform/Exceptions.h"
#include "platform/multimedia/gst/ProblemReport.h"
#include "platform/widgets/ErrorBox.h"

#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

int g_signalPipe[2] = {-1, -1};
bool g_signalsCaught = false;
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Closing and saving take a few seconds at most, each wait in them bounded;
// a window's thread that does not get there in this time never will.
constexpr unsigned kEndBoundSeconds = 15;
volatile std::sig_atomic_t g_signalled = 0; // the first signal, 0 for none
QPointer<QWidget> g_closeTarget;
bool g_closePending = false; // a signal came before there was a window

// Ends the process by `signal` as if it were not caught. Async-signal-safe.
void endBy(int signal)
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
}

// Runs in the signal handler: only async-signal-safe calls. The window's
// thread is told through the pipe; the alarm ends a program whose window
// thread cannot answer.
void onTerminationSignal(int signal)
{
    const int saved = errno;
    if (g_signalled != 0)
        endBy(signal);
    g_signalled = signal;
    ::alarm(kEndBoundSeconds);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void onEndBound(int)
{
    endBy(g_signalled != 0 ? static_cast<int>(g_signalled) : SIGTERM);
}

// Qt paints wide areas on the threads of its global pool and waits for
// them; a pool thread that cannot be started (memory used up, a low
// `ulimit -v`) is waited for for ever, and pool threads end after 30 s idle
// and are made again when next needed. So a few are made now, while they
// can be, and kept for the run. UI thread.
void keepPaintThreads()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), 4));
    pool->setExpiryTimeout(-1);
    const int wanted = pool->maxThreadCount();
    // Each task holds its thread until all have started, so that there is
    // one thread a task; shared, as a task that never ran may run later.
    auto started = std::make_shared<QSemaphore>();
    auto go = std::make_shared<QSemaphore>();
    for (int i = 0; i < wanted; ++i)
        pool->start([started, go] {
            started->release();
            go->tryAcquire(1, 2000);
        });
    const bool all = started->tryAcquire(wanted, 2000);
    go->release(wanted);
    if (!all)
        std::fprintf(stderr, "Tambrel: not every drawing thread could be started (memory or "
                             "threads are used up, or a limit such as ulimit -v is too low); the "
                             "window may stop answering\n");
}

} // namespace

// The resources live in the static library; nothing else there names them,
// so the linker would drop them without this.
static void loadResources()
{
    Q_INIT_RESOURCE(resources);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    loadResources();
    keepPaintThreads();
    setOrganizationName(QStringLiteral("Brevane Development"));
    setApplicationVersion(QString::fromLatin1(kTambrelVersion));
    setDesktopFileName(QStringLiteral("org.brevane.Tambrel"));
    // Qt's own texts (file dialog, message boxes) and ours, in the user's
    // language where a translation is installed.
    for (const auto& [name, folder] :
         {std::pair{QStringLiteral("qt"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)},
          std::pair{
              QStringLiteral("tambrel"),
              QDir(applicationDirPath()).filePath(QStringLiteral(TAMBREL_TRANSLATIONS_DIR))}}) {
        auto* translator = new QTranslator(this);
        if (translator->load(QLocale(), name, QStringLiteral("_"), folder))
            installTranslator(translator);
        else
            delete translator;
    }
    // The bitmap needs no image plugin; the drawing is used where the SVG
    // one is installed.
    QIcon icon(QStringLiteral(":/tambrel-32.png"));
    icon.addFile(QStringLiteral(":/tambrel.svg"));
    setWindowIcon(icon);
    // What the sound layer finds outside any command reaches the one box,
    // as a call from the event loop.
    mm::setProblemHandler(
        [](const std::string& text) { showErrorBox(QString::fromUtf8(text.c_str())); });
}

TApplication::~TApplication()
{
    mm::setProblemHandler({});
    // With no window left to close, a signal ends the process again.
    if (std::exchange(g_signalsCaught, false)) {
        for (int signal : kTerminationSignals)
            std::signal(signal, SIG_DFL);
        ::alarm(0);
        std::signal(SIGALRM, SIG_DFL);
        g_signalled = 0;
        g_closeTarget = nullptr;
        g_closePending = false;
    }
}

void TApplication::setTitle(const QString& title)
{
    setApplicationName(title);
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException();
        return true;
    }
}

void TApplication::handleException()
{
    try {
        throw;
    } catch (const std::exception& e) {
        showErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        showErrorBox(tr("Unknown error"));
    }
}

void TApplication::runHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        handleException();
    }
}

void TApplication::catchTerminationSignals()
{
    if (g_signalsCaught)
        return;
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char drained[64];
        while (::read(g_signalPipe[0], drained, sizeof drained) > 0) {
        }
        // A modal dialog runs its own event loop; it ends first, so the
        // handler that opened it returns before the window closes.
        for (int guard = 0; guard < 16; ++guard) {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == g_closeTarget)
                break;
            modal->close();
            if (QApplication::activeModalWidget() == modal)
                modal->hide();
        }
        if (g_closeTarget)
            g_closeTarget->close();
        else
            g_closePending = true;
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminationSignals)
        ::sigaction(signal, &action, nullptr);
    struct sigaction bound {};
    bound.sa_handler = onEndBound;
    sigemptyset(&bound.sa_mask);
    ::sigaction(SIGALRM, &bound, nullptr);
    g_signalsCaught = true;
}

void TApplication::closeOnTerminationSignals(QWidget* window)
{
    catchTerminationSignals();
    g_closeTarget = window;
    // Closed once the event loop runs, as a signal then would.
    if (std::exchange(g_closePending, false) && window)
        QTimer::singleShot(0, window, [target = QPointer<QWidget>(window)] {
            if (target)
                target->close();
        });
}
