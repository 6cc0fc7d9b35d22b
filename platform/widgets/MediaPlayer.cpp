/*
 * Puts a bar of nine buttons in front of one MCI device and keeps buttons, tooltip and accessible
 * description in step with it. Opening goes through the MCI command interface, which yields a
 * device id; the device object found by that id then takes the transport calls directly. After
 * each such call, and on the device's changed signal, the button states and the description are
 * rebuilt from one status reading. A timer refreshes the times while the track plays or a tip is
 * up. The bar itself holds the keyboard focus and tracks a current button, as the buttons take no
 * focus.
 */
#include "platform/widgets/MediaPlayer.h"

#include "platform/Exceptions.h"
#include "platform/widgets/Controls.h"
#include "platform/widgets/FileNames.h"
#include "platform/widgets/PopupMenu.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <optional>

namespace {

struct ButtonInfo {
    const char* objectName;
    const char* text;
    const char* themeIcon;
};

// The order must be that of TMPBtnType: the constructor casts an index in this table to the type,
// and updateButtons indexes its flags by the type. The texts are stored untranslated and pass
// through tr when the buttons are made.
constexpr std::array<ButtonInfo, 9> kButtons{{
    {"play", QT_TRANSLATE_NOOP("TMediaPlayer", "Play"), "media-playback-start"},
    {"pause", QT_TRANSLATE_NOOP("TMediaPlayer", "Pause"), "media-playback-pause"},
    {"stop", QT_TRANSLATE_NOOP("TMediaPlayer", "Stop"), "media-playback-stop"},
    {"next", QT_TRANSLATE_NOOP("TMediaPlayer", "Next"), "media-skip-forward"},
    {"prev", QT_TRANSLATE_NOOP("TMediaPlayer", "Previous"), "media-skip-backward"},
    {"step", QT_TRANSLATE_NOOP("TMediaPlayer", "Step"), "media-seek-forward"},
    {"back", QT_TRANSLATE_NOOP("TMediaPlayer", "Back"), "media-seek-backward"},
    {"record", QT_TRANSLATE_NOOP("TMediaPlayer", "Record"), "media-record"},
    {"eject", QT_TRANSLATE_NOOP("TMediaPlayer", "Eject"), "media-eject"},
}};

// Our own pictures, for desktops without an icon theme.
QIcon drawnIcon(TMPBtnType type)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(type == TMPBtnType::btRecord ? QColor(200, 0, 0) : QColor(30, 30, 30));
    // Fills the width from x to x + w, between heights 3 and 13 with the tip at 8. For Next, x = 3
    // and w = 7 end at 10, leaving one pixel before the bar at 11.
    auto triangle = [&](qreal x, qreal w, bool right) {
        QPainterPath path;
        if (right) {
            path.moveTo(x, 3);
            path.lineTo(x + w, 8);
            path.lineTo(x, 13);
        } else {
            path.moveTo(x + w, 3);
            path.lineTo(x, 8);
            path.lineTo(x + w, 13);
        }
        path.closeSubpath();
        p.drawPath(path);
    };
    switch (type) {
    case TMPBtnType::btPlay:
        triangle(4, 9, true);
        break;
    case TMPBtnType::btPause:
        p.drawRect(4, 3, 3, 10);
        p.drawRect(9, 3, 3, 10);
        break;
    case TMPBtnType::btStop:
        p.drawRect(4, 4, 8, 8);
        break;
    case TMPBtnType::btNext:
        triangle(3, 7, true);
        p.drawRect(11, 3, 2, 10);
        break;
    case TMPBtnType::btPrev:
        p.drawRect(3, 3, 2, 10);
        triangle(6, 7, false);
        break;
    case TMPBtnType::btStep:
        triangle(2, 6, true);
        triangle(8, 6, true);
        break;
    case TMPBtnType::btBack:
        triangle(2, 6, false);
        triangle(8, 6, false);
        break;
    case TMPBtnType::btRecord:
        p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
        break;
    // The braces only bound the scope of the path; the bar and the break after them still belong
    // to this case.
    case TMPBtnType::btEject: {
        QPainterPath path;
        path.moveTo(3, 10);
        path.lineTo(8, 3);
        path.lineTo(13, 10);
        path.closeSubpath();
        p.drawPath(path);
    }
        p.drawRect(3, 11, 10, 2);
        break;
    }
    return QIcon(pm);
}

constexpr int kCount = static_cast<int>(kButtons.size());
// How often what a tip or the description says is brought up to date.
constexpr int kRefreshMs = 500;

// The keyboard's mark on the current button: the style's focus frame,
// drawn over the button so that the button keeps its own look.
class FocusMark : public QWidget {
public:
    explicit FocusMark(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusMark"));
        // The mark lies on top of the button, so without this it would take the clicks meant for
        // the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter p(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect().adjusted(2, 2, -2, -2);
        option.backgroundColor = palette().color(QPalette::Button);
        p.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

// Never yields mpNotReady; that mode stands for having no device and comes from Mode().
TMPModes modeOf(mm::PlayState state)
{
    switch (state) {
    case mm::PlayState::Playing:
        return TMPModes::mpPlaying;
    case mm::PlayState::Paused:
        return TMPModes::mpPaused;
    case mm::PlayState::Stopped:
        break;
    }
    return TMPModes::mpStopped;
}

// Whole seconds, rounded down: 65999 ms gives "1:05". A negative time reads "0:00", and hours are
// not split off, so 3600000 ms gives "60:00".
QString minutes(qint64 ms)
{
    const qint64 s = std::max<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

TMediaPlayer::TMediaPlayer(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Media player"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < static_cast<int>(kButtons.size()); ++i) {
        const auto type = static_cast<TMPBtnType>(i);
        auto* b = new QToolButton(this);
        b->setObjectName(QString::fromLatin1(kButtons[i].objectName));
        b->setText(tr(kButtons[i].text));
        b->setToolTip(b->text());
        b->setAccessibleName(b->text());
        b->setIcon(QIcon::fromTheme(QString::fromLatin1(kButtons[i].themeIcon), drawnIcon(type)));
        // Focus has to stay on the bar, whose key handler moves between the buttons and presses
        // them.
        b->setFocusPolicy(Qt::NoFocus);
        // A disabled button would swallow the right click meant for the bar.
        b->installEventFilter(this);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        connect(b, &QToolButton::clicked, this, [this, type] { press(type); });
        row->addWidget(b);
        buttons_[i] = b;
    }
    // The mark starts as a hidden child of the bar; showCurrent moves it into the current button.
    focusMark_ = new FocusMark(this);
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, [this] { refresh(); });
    // With no device yet, this disables every button and sets the description to "Nothing loaded".
    updateButtons();
}

QString TMediaPlayer::OutputName() const
{
    return device_ ? QString::fromStdString(device_->outputName()) : QString();
}

QString TMediaPlayer::Description() const
{
    return device_ ? describe(device_->status()) : tr("Nothing loaded");
}

// Works from the status handed in rather than reading the device again, so state, position and
// length belong to the same moment. Both callers make sure that there is a device.
QString TMediaPlayer::describe(const mm::Device::Status& now) const
{
    const TMPModes mode = modeOf(now.state);
    const qint64 length = now.lengthMs, position = now.positionMs;
    QString state;
    switch (mode) {
    case TMPModes::mpPlaying:
        state = tr("playing");
        break;
    case TMPModes::mpPaused:
        state = tr("paused");
        break;
    default:
        // A stopped track counts as at its end only when its length is known; with length 0 it is
        // plainly stopped.
        state = length > 0 && position >= length ? tr("at end") : tr("stopped");
        break;
    }
    const QString output = OutputName();
    const QString where = output.isEmpty() ? tr("the default output") : output;
    // At position 65000 of 185000 ms this reads "1:05 elapsed, 2:00 remaining, 3:05 in all". A
    // position past the length leaves "0:00" remaining, since minutes() clamps it.
    const QString times =
        length > 0 ? tr("%1 elapsed, %2 remaining, %3 in all")
                         .arg(minutes(position), minutes(length - position), minutes(length))
                   : tr("%1 elapsed, length not known yet").arg(minutes(position));
    // All four texts go in with one arg call, so a "%2" inside a file name is not taken for a
    // placeholder. oneLine keeps a newline in the name from adding a line to the tip.
    return tr("%1\n%2, on %3\n%4")
        .arg(oneLine(QFileInfo(fileName_).fileName()), state, where, times);
}

// UI thread: the description follows the track; a tip that is shown is
// brought up to date where it stands.
void TMediaPlayer::refresh()
{
    const QString text = Description();
    if (accessibleDescription() != text)
        setAccessibleDescription(text);
    // The tip shown is ours while it says what we last had it say.
    if (tipOver_ && QToolTip::isVisible() && QToolTip::text() == lastTip_)
        showTip(tipOver_, tipAt_, text);
    else
        tipOver_ = nullptr;
    // updateButtons starts the timer for a paused device too, but its times stand still, so the
    // first tick that finds no tip of ours stops it. While a tip is up the timer goes on in any
    // mode.
    if (!tipOver_ && Mode() != TMPModes::mpPlaying)
        refresh_->stop();
}

// Over a button, the button's name goes above the description. The widget, place and text are
// remembered so that refresh() can recognise this tip and replace it where it stands; the timer is
// started because the track may not be playing.
void TMediaPlayer::showTip(QWidget* over, const QPoint& at, const QString& description)
{
    auto* button = qobject_cast<QToolButton*>(over);
    const QString text = button ? button->text() + QLatin1Char('\n') + description : description;
    QToolTip::showText(at, text, over);
    tipOver_ = over;
    tipAt_ = at;
    lastTip_ = text;
    refresh_->start();
}

// Handles tips over the bar itself; those over a button arrive through eventFilter.
bool TMediaPlayer::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        showTip(this, static_cast<QHelpEvent*>(event)->globalPos(), Description());
        return true;
    }
    return QWidget::event(event);
}

TMediaPlayer::~TMediaPlayer()
{
    // Close() updates the buttons, which still exist here: the child widgets are destroyed later,
    // by the QWidget destructor.
    Close();
}

// Turns an MCI error code into an EMCIDeviceError carrying MCI's own text, or a general one when
// MCI has none for the code. Zero is success and returns quietly.
void TMediaPlayer::check(MCIERROR error) const
{
    if (error == 0)
        return;
    char text[256];
    if (mciGetErrorStringA(error, text, sizeof text))
        throw EMCIDeviceError(text);
    throw EMCIDeviceError(tr("Unknown error code").toStdString());
}

TMPModes TMediaPlayer::Mode() const
{
    return device_ ? modeOf(device_->status().state) : TMPModes::mpNotReady;
}

// Closes whatever was open first, so a failed open leaves the bar with no device rather than the
// old one. Raises EMCIDeviceError on failure.
void TMediaPlayer::Open()
{
    Close();
    // The command block holds only a pointer into this string, so the string must live until the
    // call returns.
    const std::string path = bytesOfFileName(fileName_);
    MCI_OPEN_PARMSA p{};
    p.lpstrElementName = path.c_str();
    const MCIERROR error =
        mciSendCommandA(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&p));
    if (error == 0) {
        deviceId_ = p.wDeviceID;
        device_ = mm::Device::of(deviceId_);
        // What the program or the device itself does to it shows here.
        connect(device_, &mm::Device::changed, this, [this] { updateButtons(); });
    }
    // Comes before check(), which may throw, so that the buttons are right after a failed open
    // too.
    updateButtons();
    check(error);
}

// Does nothing when no device is open, so Open() and the destructor call it without asking. The
// answer to the close command is dropped: a device that fails to close raises nothing and is
// forgotten all the same.
void TMediaPlayer::Close()
{
    if (!deviceId_)
        return;
    MCI_GENERIC_PARMS p{};
    mciSendCommandA(deviceId_, MCI_CLOSE, MCI_WAIT, reinterpret_cast<DWORD_PTR>(&p));
    // Both are cleared before the update, which would otherwise still read the device and leave
    // buttons enabled.
    deviceId_ = 0;
    device_.clear();
    updateButtons();
}

// Raises an error when nothing is open, where the other transport calls just return. A click
// cannot lead to that, since the play button is disabled without a device; a direct call can.
void TMediaPlayer::Play()
{
    if (!device_)
        throw EMCIDeviceError(tr("Nothing is open to play").toStdString());
    // The device's answer is not looked at, as with the classic control;
    // the buttons show what the device did.
    device_->play(autoRewind_);
    updateButtons();
}

void TMediaPlayer::Pause()
{
    if (!device_)
        return;
    // The pause button resumes a paused device.
    if (Mode() == TMPModes::mpPaused)
        device_->resume();
    else
        device_->pause();
    updateButtons();
}

void TMediaPlayer::Stop()
{
    if (!device_)
        return;
    device_->stop();
    updateButtons();
}

void TMediaPlayer::Next()
{
    if (!device_)
        return;
    // There is one file and no list of tracks, so Next goes to its end and Previous to its start.
    device_->seekToEnd();
    updateButtons();
}

void TMediaPlayer::Previous()
{
    if (!device_)
        return;
    device_->seekToStart();
    updateButtons();
}

void TMediaPlayer::press(TMPBtnType type)
{
    switch (type) {
    case TMPBtnType::btPlay:
        Play();
        break;
    case TMPBtnType::btPause:
        Pause();
        break;
    case TMPBtnType::btStop:
        Stop();
        break;
    case TMPBtnType::btNext:
        Next();
        break;
    case TMPBtnType::btPrev:
        Previous();
        break;
    case TMPBtnType::btStep:
    case TMPBtnType::btBack:
    case TMPBtnType::btRecord:
    case TMPBtnType::btEject:
        break; // enabled only where a device can do them; ours cannot
    }
}

void TMediaPlayer::updateButtons()
{
    // Starts all false, so without a device every button ends up disabled.
    std::array<bool, kButtons.size()> on{};
    // One reading of the device serves the buttons and the description.
    const std::optional<mm::Device::Status> now =
        device_ ? std::optional(device_->status()) : std::nullopt;
    if (now) {
        const TMPModes mode = modeOf(now->state);
        const bool playing = mode == TMPModes::mpPlaying;
        const bool paused = mode == TMPModes::mpPaused;
        using mm::Device;
        // Play stays enabled while paused as well as when stopped; Pause and Stop need a track
        // that is playing or paused.
        on[int(TMPBtnType::btPlay)] = !playing && Device::can(MCI_GETDEVCAPS_CAN_PLAY);
        on[int(TMPBtnType::btPause)] = playing || paused;
        on[int(TMPBtnType::btStop)] = playing || paused;
        on[int(TMPBtnType::btNext)] = true;
        on[int(TMPBtnType::btPrev)] = true;
        on[int(TMPBtnType::btStep)] = Device::can(MCI_GETDEVCAPS_CAN_STEP);
        on[int(TMPBtnType::btBack)] = Device::can(MCI_GETDEVCAPS_CAN_STEP);
        on[int(TMPBtnType::btRecord)] = Device::can(MCI_GETDEVCAPS_CAN_RECORD);
        on[int(TMPBtnType::btEject)] = Device::can(MCI_GETDEVCAPS_CAN_EJECT);
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setEnabled(on[i]);
    setAccessibleDescription(now ? describe(*now) : tr("Nothing loaded"));
    if (now && on[int(TMPBtnType::btPause)])
        refresh_->start(); // the times move while it plays
}

// Sees the events of the nine buttons, the only objects it is installed on, which is why the casts
// to QWidget hold.
bool TMediaPlayer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        showTip(static_cast<QWidget*>(watched), static_cast<QHelpEvent*>(event)->globalPos(),
                Description());
        return true;
    }
    // Keeps the mark covering its button when the layout resizes it. Until showCurrent first runs,
    // the mark's parent is the bar, which is not watched, so nothing matches.
    if (event->type() == QEvent::Resize && watched == focusMark_->parentWidget())
        focusMark_->setGeometry(static_cast<QWidget*>(watched)->rect());
    if (event->type() == QEvent::ContextMenu && popupMenu_) {
        popupMenu_->popupFor(this, mapToGlobal(QPoint(0, 0)));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TMediaPlayer::contextMenuEvent(QContextMenuEvent* event)
{
    if (!popupMenu_) {
        // An ignored event goes on to the parent widget, which may have a menu of its own.
        event->ignore();
        return;
    }
    // Wherever the bar is clicked, its menu opens at its top left corner.
    popupMenu_->popupFor(this, mapToGlobal(QPoint(0, 0)));
    event->accept();
}

// The arrows wrap round at both ends and also stop on disabled buttons; Space then does nothing
// there. Handled keys do not go on to the parent.
void TMediaPlayer::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        // Adding kCount keeps the left operand from going negative: from 0 this gives 8 % 9 = 8,
        // while -1 % 9 would be -1, outside the array.
        current_ = (current_ + kCount - 1) % kCount;
        showCurrent();
        return;
    case Qt::Key_Right:
        current_ = (current_ + 1) % kCount;
        showCurrent();
        return;
    case Qt::Key_Space:
        // click() emits the same signal as the mouse does, so both ways end in press().
        if (buttons_[current_]->isEnabled())
            buttons_[current_]->click();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void TMediaPlayer::focusInEvent(QFocusEvent* event)
{
    showCurrent();
    QWidget::focusInEvent(event);
}

void TMediaPlayer::focusOutEvent(QFocusEvent* event)
{
    // Clears the flat look from all the buttons; current_ is kept, so the mark returns to the same
    // button with the focus.
    for (auto* b : buttons_)
        b->setAutoRaise(false);
    focusMark_->hide();
    QWidget::focusOutEvent(event);
}

void TMediaPlayer::showCurrent()
{
    // The flat look and a focus frame mark the button under the keyboard.
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setAutoRaise(hasFocus() && static_cast<int>(i) == current_);
    // Changing the parent hides a widget, so the mark has to be shown again afterwards, and its
    // geometry now counts from the new button's corner.
    focusMark_->setParent(buttons_[current_]);
    focusMark_->setGeometry(buttons_[current_]->rect());
    focusMark_->setVisible(hasFocus());
}
