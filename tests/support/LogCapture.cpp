/*
 * Puts a handler in Qt's global message hook while an object lives, stores the lines of one
 * category and passes messages on to the handler before it. The static handler finds its object
 * through one atomic pointer, so two captures must not overlap.
 */
#include "support/LogCapture.h"

#include <atomic>

namespace test {
namespace {

std::atomic<LogCapture*> current{nullptr};

} // namespace

LogCapture::LogCapture(const char* category) : category_(category)
{
    // Set before the handler is installed, so the first message already finds its capture.
    current.store(this);
    previous_ = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous_);
    current.store(nullptr);
}

int LogCapture::warnings(const QString& text) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [type, line] : lines_)
        n += type == QtWarningMsg && line.contains(text);
    return n;
}

QStringList LogCapture::lines(const QString& text) const
{
    std::lock_guard lock(mutex_);
    QStringList found;
    for (const auto& [type, line] : lines_)
        if (line.contains(text))
            found.push_back(line);
    return found;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    LogCapture* self = current.load();
    if (self && context.category && self->category_ == context.category) {
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({type, text});
    }
    // The lock ended with the block above, so the previous handler runs without it.
    if (self && self->previous_)
        self->previous_(type, context, text);
}

} // namespace test
