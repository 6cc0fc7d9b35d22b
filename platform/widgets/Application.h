#pragma once
#include <QApplication>
#include <functional>

// The application object. Any exception that leaves an event handler ends up
// in the one error box, and the program goes on with the next event.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    void setTitle(const QString& title);
    QString title() const { return applicationName(); }

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the exception in flight in the error box.
    static void handleException();
    // Runs one handler; an exception it raises goes to the error box.
    static void runHandler(const std::function<void()>& handler);
};
