#include "platform/widgets/Application.h"

#include "Version.h"
#include "platform/Exceptions.h"
#include "platform/widgets/ErrorBox.h"

#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace {

int g_signalPipe[2] = {-1, -1};
bool g_signalsCaught = false;
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs in the signal handler: only a write, which is async-signal-safe.
void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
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
    setOrganizationName(QStringLiteral("Brevane Development"));
    setApplicationVersion(QString::fromLatin1(kTambrelVersion));
    setDesktopFileName(QStringLiteral("org.brevane.Tambrel"));
    // The bitmap needs no image plugin; the drawing is used where the SVG
    // one is installed.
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
    QIcon icon(QStringLiteral(":/tambrel-32.png"));
    icon.addFile(QStringLiteral(":/tambrel.svg"));
    setWindowIcon(icon);
}

TApplication::~TApplication()
{
    // With no window left to close, a signal ends the process again.
    if (std::exchange(g_signalsCaught, false))
        for (int signal : kTerminationSignals)
            std::signal(signal, SIG_DFL);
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

void TApplication::closeOnTerminationSignals(QWidget* window)
{
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    QPointer<QWidget> target(window);
    connect(notifier, &QSocketNotifier::activated, this, [target] {
        char drained[64];
        while (::read(g_signalPipe[0], drained, sizeof drained) > 0) {
        }
        // A modal dialog runs its own event loop; it ends first, so the
        // handler that opened it returns before the window closes.
        for (int guard = 0; guard < 16; ++guard) {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == target)
                break;
            modal->close();
            if (QApplication::activeModalWidget() == modal)
                modal->hide();
        }
        if (target)
            target->close();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminationSignals)
        ::sigaction(signal, &action, nullptr);
    g_signalsCaught = true;
}
