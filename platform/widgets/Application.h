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

    // From now on SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl+C) close
    // any dialog in front, then the window given to closeOnTerminationSignals
    // as its close box does, so the program ends the ordinary way, saving
    // what it saves; one that comes before there is a window (a box while
    // it is being made) closes it as soon as it is given. A program that
    // has not ended within a bound of the signal, or that gets a second
    // one, ends by the signal there and then.
    void catchTerminationSignals();
    void closeOnTerminationSignals(QWidget* window);

    // Shows the exception in flight in the error box.
    static void handleException();
    // Runs one handler; an exception it raises goes to the error box.
    static void runHandler(const std::function<void()>& handler);
};
