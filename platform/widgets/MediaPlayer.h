#pragma once
// The media player control: a bar of nine transport buttons bound to one
// multimedia device, which it opens through the command face and then
// drives and reads through the device's own handle.

#include "platform/multimedia/Device.h"
#include "platform/multimedia/mmsystem.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>

class QTimer;
class QToolButton;
class TPopupMenu;

enum class TMPModes { mpNotReady, mpStopped, mpPlaying, mpRecording, mpSeeking, mpPaused, mpOpen };

enum class TMPBtnType {
    btPlay,
    btPause,
    btStop,
    btNext,
    btPrev,
    btStep,
    btBack,
    btRecord,
    btEject
};

class TMediaPlayer : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Tag READ Tag WRITE setTag)
public:
    explicit TMediaPlayer(QWidget* parent);
    ~TMediaPlayer() override;

    int Tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void setPopupMenu(TPopupMenu* menu) { popupMenu_ = menu; }

    QString FileName() const { return fileName_; }
    void setFileName(const QString& fileName) { fileName_ = fileName; }
    bool AutoRewind() const { return autoRewind_; }
    void setAutoRewind(bool on) { autoRewind_ = on; }

    MCIDEVICEID DeviceID() const { return deviceId_; }
    TMPModes Mode() const;

    // The output the open file plays on, as the device was routed; empty:
    // the default output.
    QString OutputName() const;
    // What it plays and where: the file, its state and output, elapsed,
    // remaining and length. Its tooltip and accessible description.
    QString Description() const;

    // Closes what is open, then opens FileName; raises EMCIDeviceError.
    void Open();
    // Closes the device, if any; never raises.
    void Close();
    // Starts from the current position and returns at once.
    void Play();
    void Pause();
    void Stop();
    void Next();
    void Previous();

    QToolButton* button(TMPBtnType type) const { return buttons_[static_cast<int>(type)]; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void check(MCIERROR error) const;
    void press(TMPBtnType type);
    void updateButtons();
    QString describe(const mm::Device::Status& now) const;
    void showCurrent();
    void showTip(QWidget* over, const QPoint& at, const QString& description);
    void refresh();

    int tag_ = 0;
    TPopupMenu* popupMenu_ = nullptr;
    QString fileName_;
    bool autoRewind_ = true;
    MCIDEVICEID deviceId_ = 0;
    QPointer<mm::Device> device_; // the one open as deviceId_
    std::array<QToolButton*, 9> buttons_{};
    int current_ = 0;              // the button that Space presses while the bar has focus
    QWidget* focusMark_ = nullptr; // the frame around the current button
    QTimer* refresh_ = nullptr;    // while playing, or while a tip is shown
    QWidget* tipOver_ = nullptr;   // the widget whose tip is shown, if any
    QPoint tipAt_;
    QString lastTip_;
};
