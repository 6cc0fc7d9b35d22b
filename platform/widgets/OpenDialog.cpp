#include "platform/widgets/OpenDialog.h"

#include "platform/widgets/DialogHooks.h"

#include "platform/Exceptions.h"

#include <QCoreApplication>
#include <QFileDialog>

#include <system_error>
#include <thread>

void TOpenDialog::setFilter(const QString& filter)
{
    nameFilters_.clear();
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        nameFilters_ << QStringLiteral("%1 (%2)").arg(
            parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
    filterIndex_ = 0;
}

QStringList TOpenDialog::dialogFilters() const
{
    // "*.*" means every file, as on the platform the filter was written
    // for, names without a dot included.
    QStringList out;
    for (QString f : nameFilters_)
        out << f.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"))
                   .replace(QStringLiteral(" *.* "), QStringLiteral(" * "))
                   .replace(QStringLiteral("(*.* "), QStringLiteral("(* "))
                   .replace(QStringLiteral(" *.*)"), QStringLiteral(" *)"));
    return out;
}

namespace {

// The dialog reads folders on a thread of its own and waits for it; where
// no thread can be started (memory or threads used up, a low `ulimit -v`)
// it would wait for ever. So whether one can start is asked first, and if
// not the user is told why there is no dialog. UI thread.
void requireThreads()
{
    try {
        std::thread([] {}).join();
    } catch (const std::system_error& e) {
        throw Exception(QCoreApplication::translate(
                            "TOpenDialog",
                            "The file dialog cannot open: no thread can be started (%1). Memory "
                            "or threads are used up, or a limit (ulimit -v, ulimit -u) is too low")
                            .arg(QString::fromLocal8Bit(e.what()))
                            .toStdString());
    }
}

} // namespace

bool TOpenDialog::execute()
{
    if (DialogHooks::openFile) {
        const auto answer = DialogHooks::openFile(*this);
        if (!answer)
            return false;
        fileName_ = *answer;
        return true;
    }
    requireThreads();
    QFileDialog dialog(owner_);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = dialogFilters();
    dialog.setNameFilters(filters);
    if (filterIndex_ >= 0 && filterIndex_ < filters.size())
        dialog.selectNameFilter(filters[filterIndex_]);
    if (!fileName_.isEmpty())
        dialog.selectFile(fileName_);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    fileName_ = dialog.selectedFiles().constFirst();
    filterIndex_ = static_cast<int>(filters.indexOf(dialog.selectedNameFilter()));
    return true;
}
