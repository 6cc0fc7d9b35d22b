#include "platform/widgets/Application.h"

#include "platform/widgets/ErrorBox.h"
#include "platform/widgets/Exceptions.h"

#include <QIcon>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("Brevane Development"));
    setApplicationVersion(QStringLiteral(TAMBREL_VERSION));
    setDesktopFileName(QStringLiteral("org.brevane.Tambrel"));
    setWindowIcon(QIcon(QStringLiteral(":/tambrel.svg")));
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
        showErrorBox(QStringLiteral("Unknown error"));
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
