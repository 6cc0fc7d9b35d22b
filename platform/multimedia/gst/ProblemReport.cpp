#include "platform/multimedia/gst/ProblemReport.h"

#include "platform/Exceptions.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <vector>

namespace mm {
namespace {

const auto kReportEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Raises what was gathered as the handler of its own event, so it takes the
// road of every other error: the application's dispatch shows it.
class Reporter : public QObject {
public:
    std::vector<std::string> pending;

    bool event(QEvent* e) override
    {
        if (e->type() != kReportEvent)
            return QObject::event(e);
        std::string text;
        for (const std::string& p : pending)
            text += (text.empty() ? "" : "\n") + p;
        pending.clear();
        if (!text.empty())
            throw EMCIDeviceError(text);
        return true;
    }
};

Reporter& reporter()
{
    static Reporter r;
    return r;
}

} // namespace

void reportProblem(const std::string& text)
{
    Reporter& r = reporter();
    if (std::find(r.pending.begin(), r.pending.end(), text) != r.pending.end())
        return;
    r.pending.push_back(text);
    if (r.pending.size() == 1)
        QCoreApplication::postEvent(&r, new QEvent(kReportEvent));
}

} // namespace mm
