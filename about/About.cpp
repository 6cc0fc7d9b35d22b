/*
 * Builds a small modal dialog of fixed size from hand-placed child widgets and centres it on the
 * primary screen when it is shown. The constructor does all the building, ShowModal() then blocks
 * until the user closes the box, and showEvent() does the centring on the way. The children are
 * owned through their Qt parents, so there is no destructor.
 */
#include "about/About.h"

#include "platform/widgets/Controls.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

TfmAbout* fmAbout = nullptr;

TfmAbout::TfmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("fmAbout"));
    setWindowTitle(tr("About Tambrel"));
    setModal(true);
    setFont(designFont(11));
    setFixedSize(298, 213);

    Panel1 = new TPanel(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 281, 161);
    Panel1->setBevels(TPanel::Bevel::Lowered, TPanel::Bevel::Raised);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setGeometry(8, 8, 65, 57);
    ProgramIcon->setScaledContents(true);

    ProductName = new QLabel(tr("Tambrel"), Panel1);
    ProductName->setObjectName(QStringLiteral("ProductName"));
    ProductName->setGeometry(104, 16, 59, 13);

    // The label is as designed, 140 pixels; the full notice is in the
    // package's copyright file.
    Copyright = new QLabel(tr("\u00A9 2026 Brevane"), Panel1);
    Copyright->setObjectName(QStringLiteral("Copyright"));
    Copyright->setGeometry(8, 80, 140, 13);

    OKButton = new QPushButton(tr("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(111, 180, 75, 25);
    OKButton->setDefault(true);
    // accept() ends the exec() in ShowModal(), which then returns QDialog::Accepted; closing by
    // the title bar or Escape returns Rejected.
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

int TfmAbout::ShowModal()
{
    return exec();
}

void TfmAbout::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The frame's rectangle is used because move() also places the frame's corner, title bar
        // included.
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}
