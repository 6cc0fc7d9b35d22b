#pragma once
#include <QApplication>
#include <functional>

// The application object. Any exception that leaves an event handler ends up
// in the one error box, and the program goes on with the next event.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    void setTitle(const QString& title);
    QString title() const { return applicationName(); }

    bool notify(QObject* receiver, QEvent* event) override;

    // SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C) close `window` as
    // its close box does, after closing any dialog in front of it, so the
    // program ends the ordinary way, saving what it saves.
    void closeOnTerminationSignals(QWidget* window);

    // Shows the exception in flight in the error box.
    static void handleException();
    // Runs one handler; an exception it raises goes to the error box.
    static void runHandler(const std::function<void()>& handler);
};
