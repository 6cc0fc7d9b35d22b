#include "platform/multimedia/gst/ProblemReport.h"

#include "platform/multimedia/gst/SoundLog.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace mm {
namespace {

struct Reporter {
    QObject context; // the queued call's, so none runs once it is gone
    std::vector<std::string> pending;
    std::function<void(const std::string&)> handler;
};

Reporter& reporter()
{
    static Reporter r;
    return r;
}

// From the event loop: what was gathered, in one text.
void tell()
{
    Reporter& r = reporter();
    std::string text;
    for (const std::string& p : std::exchange(r.pending, {}))
        text += (text.empty() ? "" : "\n") + p;
    if (text.empty())
        return;
    if (r.handler)
        r.handler(text);
    else
        qCWarning(lcSound).noquote() << QString::fromStdString(text);
}

} // namespace

void reportProblem(const std::string& text)
{
    Reporter& r = reporter();
    if (std::find(r.pending.begin(), r.pending.end(), text) != r.pending.end())
        return;
    r.pending.push_back(text);
    if (r.pending.size() == 1)
        QTimer::singleShot(0, &r.context, tell);
}

void setProblemHandler(std::function<void(const std::string&)> handler)
{
    reporter().handler = std::move(handler);
}

} // namespace mm
