#pragma once
// The main window: eight tracks, the master GO ! / STOP, the menus.

#include "platform/control/Cue.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/MediaPlayer.h"
#include "platform/widgets/OpenDialog.h"
#include "platform/widgets/PopupMenu.h"

#include <QList>
#include <QMainWindow>
#include <memory>

class QAction;
class QMenu;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    TForm1();
    ~TForm1() override;

    TButton* btLoad1;
    TMediaPlayer* MediaPlayer1;
    TButton* btLoad2;
    TMediaPlayer* MediaPlayer2;
    TButton* btGo;
    std::unique_ptr<TOpenDialog> OpenDialog1;
    TButton* btStop;
    TLabel* lbFile1;
    TLabel* lbFile2;
    QMenuBar* MainMenu1;
    QMenu* File1;
    QAction* Exit1;
    QMenu* Help1;
    QAction* About1;
    TPopupMenu* PopupMenu1;
    QAction* Load1;
    QAction* Close1;
    TButton* btLoad3;
    TMediaPlayer* MediaPlayer3;
    TLabel* lbFile3;
    TButton* btLoad4;
    TMediaPlayer* MediaPlayer4;
    TLabel* lbFile4;
    TButton* btLoad5;
    TMediaPlayer* MediaPlayer5;
    TLabel* lbFile5;
    TButton* btLoad6;
    TMediaPlayer* MediaPlayer6;
    TLabel* lbFile6;
    TButton* btLoad7;
    TMediaPlayer* MediaPlayer7;
    TLabel* lbFile7;
    TButton* btLoad8;
    TMediaPlayer* MediaPlayer8;
    TLabel* lbFile8;
    TComboBox* cbDev1;
    TComboBox* cbDev2;
    TComboBox* cbDev3;
    TComboBox* cbDev4;
    TComboBox* cbDev5;
    TComboBox* cbDev6;
    TComboBox* cbDev7;
    TComboBox* cbDev8;

    void FormCreate(QObject* Sender);
    void btLoad1Click(QObject* Sender);
    void btGoClick(QObject* Sender);
    void btStopClick(QObject* Sender);
    void Exit1Click(QObject* Sender);
    void About1Click(QObject* Sender);
    void LoadFile1Click(QObject* Sender);
    void Close1Click(QObject* Sender);
    void MPLoader(TMediaPlayer* Player, int Output, QString FileName);
    void FormDestroy(QObject* Sender);
    // Loads the files into tracks FirstTrack, FirstTrack + 1, ... as a Load
    // of each would; each file that fails shows its error box, leaves its
    // track empty, and the next goes on. Those beyond track 8 are named in
    // one more box. UI thread.
    void LoadFiles(int FirstTrack, const QStringList& FileNames);
    // A show controller's cue presses the button it names (GO !, STOP, or
    // a track's play, pause or stop), so it does what a click does, no more:
    // a disabled button does nothing. UI thread.
    void PressForCue(const control::Cue& cue);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Files dropped from a file manager onto a track's row load there.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildControls();
    // Sizes the client so that the window, frame included, is as designed.
    // UI thread.
    void placeAsDesigned();
    // Steps 3 to 5 of a Load, once the file is known.
    void loadInto(int Track, const QString& FileName);
    // The track whose row holds `at` (window coordinates), 0 for none.
    int trackAt(const QPoint& at) const;
    bool placed_ = false;
    bool placing_ = false; // until the user sizes the window
    QSize placedFrame_{-1, -1};
    QSize placedSize_;
};

// The three track lists: entry k - 1 belongs to track k. They hold
// references only and live from window creation to window destruction.
extern std::unique_ptr<QList<TMediaPlayer*>> PlayerList;
extern std::unique_ptr<QList<TLabel*>> LabelList;
extern std::unique_ptr<QList<TComboBox*>> DeviceBoxList;

extern TForm1* Form1;
