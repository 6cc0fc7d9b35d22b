#include "platform/widgets/OpenDialog.h"

#include "platform/widgets/DialogHooks.h"

#include <QFileDialog>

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

bool TOpenDialog::execute()
{
    if (DialogHooks::openFile) {
        const auto answer = DialogHooks::openFile(*this);
        if (!answer)
            return false;
        fileName_ = *answer;
        return true;
    }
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
