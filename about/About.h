#pragma once
#include <QDialog>

class QLabel;
class TPanel;
class QPushButton;

// The About box: names the program and its maker.
class TfmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget* parent = nullptr);

    TPanel* Panel1;
    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Copyright;
    QPushButton* OKButton;

    int ShowModal();

protected:
    void showEvent(QShowEvent* event) override;
};

extern TfmAbout* fmAbout;
