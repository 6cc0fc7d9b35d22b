#pragma once
#include <QString>
#include <QStringList>

class QWidget;

// The file-open dialog. One instance serves every track and starts from the
// file and filter chosen in it last.
class TOpenDialog {
public:
    explicit TOpenDialog(QWidget* owner) : owner_(owner) {}

    // "Name|pattern|Name|pattern..."
    void setFilter(const QString& filter);
    // Qt name filters, in the order given: "Wave Files (*.wav)".
    QStringList nameFilters() const { return nameFilters_; }
    // What the dialog itself is given: the same, with "*.*" matching every
    // file.
    QStringList dialogFilters() const;
    int filterIndex() const { return filterIndex_; }
    void setFilterIndex(int index) { filterIndex_ = index; }

    QString fileName() const { return fileName_; }
    void setFileName(const QString& path) { fileName_ = path; }

    // Shows the dialog modally; true when the user chose a file.
    bool execute();

private:
    QWidget* owner_;
    QStringList nameFilters_;
    int filterIndex_ = 0;
    QString fileName_;
};
