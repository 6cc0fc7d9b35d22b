#pragma once
// What one log category says while a capture lives (any thread may log).

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <utility>
#include <vector>

namespace test {

class LogCapture {
public:
    explicit LogCapture(const char* category);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Warnings that contain `text`.
    int warnings(const QString& text) const;
    // Every line that contains `text`, whatever its level.
    QStringList lines(const QString& text) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    const QByteArray category_;
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::pair<QtMsgType, QString>> lines_;
};

} // namespace test
