#include "platform/widgets/MediaPlayer.h"

#include "platform/Exceptions.h"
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

namespace {

struct ButtonInfo {
    const char* objectName;
    const char* text;
    const char* themeIcon;
};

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
        b->setFocusPolicy(Qt::NoFocus);
        // A disabled button would swallow the right click meant for the bar.
        b->installEventFilter(this);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        connect(b, &QToolButton::clicked, this, [this, type] { press(type); });
        row->addWidget(b);
        buttons_[i] = b;
    }
    focusMark_ = new FocusMark(this);
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, [this] { refresh(); });
    updateButtons();
}

void TMediaPlayer::setOutputName(const QString& name)
{
    outputName_ = name;
    refresh();
}

QString TMediaPlayer::Description() const
{
    if (!deviceId_)
        return tr("Nothing loaded");
    TMPModes mode = TMPModes::mpNotReady;
    qint64 length = 0, position = 0;
    try {
        mode = Mode();
        length = status(MCI_STATUS_LENGTH);
        position = status(MCI_STATUS_POSITION);
    } catch (const Exception&) {
    }
    QString state;
    switch (mode) {
    case TMPModes::mpPlaying:
        state = tr("playing");
        break;
    case TMPModes::mpPaused:
        state = tr("paused");
        break;
    default:
        state = length > 0 && position >= length ? tr("at end") : tr("stopped");
        break;
    }
    const QString where = outputName_.isEmpty() ? tr("the default output") : outputName_;
    const QString times =
        length > 0 ? tr("%1 elapsed, %2 remaining, %3 in all")
                         .arg(minutes(position), minutes(length - position), minutes(length))
                   : tr("%1 elapsed, length not known yet").arg(minutes(position));
    return tr("%1\n%2, on %3\n%4").arg(QFileInfo(fileName_).fileName(), state, where, times);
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
    bool playing = false;
    try {
        playing = deviceId_ && Mode() == TMPModes::mpPlaying;
    } catch (const Exception&) {
    }
    if (!tipOver_ && !playing)
        refresh_->stop();
}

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
    Close();
}

void TMediaPlayer::check(MCIERROR error) const
{
    if (error == 0)
        return;
    char text[256];
    if (mciGetErrorStringA(error, text, sizeof text))
        throw EMCIDeviceError(text);
    throw EMCIDeviceError(tr("Unknown error code").toStdString());
}

void TMediaPlayer::send(UINT message, DWORD flags) const
{
    // The device's answer is not looked at, as with the classic control;
    // the buttons show what the device did.
    MCI_SEEK_PARMS p{}; // the largest record these commands read
    mciSendCommandA(deviceId_, message, flags | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&p));
}

DWORD TMediaPlayer::status(DWORD item) const
{
    MCI_STATUS_PARMS p{};
    p.dwItem = item;
    check(mciSendCommandA(deviceId_, MCI_STATUS, MCI_STATUS_ITEM | MCI_WAIT,
                          reinterpret_cast<DWORD_PTR>(&p)));
    return static_cast<DWORD>(p.dwReturn);
}

bool TMediaPlayer::can(DWORD capability) const
{
    MCI_GETDEVCAPS_PARMS p{};
    p.dwItem = capability;
    return mciSendCommandA(deviceId_, MCI_GETDEVCAPS, MCI_GETDEVCAPS_ITEM | MCI_WAIT,
                           reinterpret_cast<DWORD_PTR>(&p)) == 0 &&
           p.dwReturn != 0;
}

TMPModes TMediaPlayer::Mode() const
{
    if (!deviceId_)
        return TMPModes::mpNotReady;
    switch (status(MCI_STATUS_MODE)) {
    case MCI_MODE_STOP:
        return TMPModes::mpStopped;
    case MCI_MODE_PLAY:
        return TMPModes::mpPlaying;
    case MCI_MODE_RECORD:
        return TMPModes::mpRecording;
    case MCI_MODE_SEEK:
        return TMPModes::mpSeeking;
    case MCI_MODE_PAUSE:
        return TMPModes::mpPaused;
    case MCI_MODE_OPEN:
        return TMPModes::mpOpen;
    default:
        return TMPModes::mpNotReady;
    }
}

void TMediaPlayer::Open()
{
    Close();
    const QByteArray path = fileName_.toUtf8();
    MCI_OPEN_PARMSA p{};
    p.lpstrElementName = path.constData();
    const MCIERROR error =
        mciSendCommandA(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&p));
    if (error == 0)
        deviceId_ = p.wDeviceID;
    updateButtons();
    check(error);
}

void TMediaPlayer::Close()
{
    if (!deviceId_)
        return;
    send(MCI_CLOSE);
    deviceId_ = 0;
    updateButtons();
}

void TMediaPlayer::Play()
{
    if (!deviceId_)
        throw EMCIDeviceError(tr("Nothing is open to play").toStdString());
    // At the end means played to the end or sent there; a length still
    // unknown (0) is not an end. The device rewinds an ended one itself.
    if (autoRewind_ && Mode() == TMPModes::mpStopped) {
        const DWORD length = status(MCI_STATUS_LENGTH);
        if (length > 0 && status(MCI_STATUS_POSITION) >= length)
            send(MCI_SEEK, MCI_SEEK_TO_START);
    }
    MCI_PLAY_PARMS p{};
    p.dwCallback = reinterpret_cast<DWORD_PTR>(static_cast<MciNotifyTarget*>(this));
    mciSendCommandA(deviceId_, MCI_PLAY, MCI_NOTIFY, reinterpret_cast<DWORD_PTR>(&p));
    updateButtons();
}

void TMediaPlayer::Pause()
{
    if (!deviceId_)
        return;
    // The pause button resumes a paused device.
    send(Mode() == TMPModes::mpPaused ? MCI_RESUME : MCI_PAUSE);
    updateButtons();
}

void TMediaPlayer::Stop()
{
    if (!deviceId_)
        return;
    send(MCI_STOP);
    updateButtons();
}

void TMediaPlayer::Next()
{
    if (!deviceId_)
        return;
    send(MCI_SEEK, MCI_SEEK_TO_END);
    updateButtons();
}

void TMediaPlayer::Previous()
{
    if (!deviceId_)
        return;
    send(MCI_SEEK, MCI_SEEK_TO_START);
    updateButtons();
}

void TMediaPlayer::mciNotify(UINT, MCIDEVICEID device)
{
    if (device == deviceId_)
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
    std::array<bool, kButtons.size()> on{};
    if (deviceId_) {
        TMPModes mode = TMPModes::mpStopped;
        try {
            mode = Mode();
        } catch (const Exception&) {
        }
        const bool playing = mode == TMPModes::mpPlaying;
        const bool paused = mode == TMPModes::mpPaused;
        on[int(TMPBtnType::btPlay)] = !playing && can(MCI_GETDEVCAPS_CAN_PLAY);
        on[int(TMPBtnType::btPause)] = playing || paused;
        on[int(TMPBtnType::btStop)] = playing || paused;
        on[int(TMPBtnType::btNext)] = true;
        on[int(TMPBtnType::btPrev)] = true;
        on[int(TMPBtnType::btStep)] = can(MCI_GETDEVCAPS_CAN_STEP);
        on[int(TMPBtnType::btBack)] = can(MCI_GETDEVCAPS_CAN_STEP);
        on[int(TMPBtnType::btRecord)] = can(MCI_GETDEVCAPS_CAN_RECORD);
        on[int(TMPBtnType::btEject)] = can(MCI_GETDEVCAPS_CAN_EJECT);
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setEnabled(on[i]);
    setAccessibleDescription(Description());
    if (deviceId_ && on[int(TMPBtnType::btPause)])
        refresh_->start(); // the times move while it plays
}

bool TMediaPlayer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        showTip(static_cast<QWidget*>(watched), static_cast<QHelpEvent*>(event)->globalPos(),
                Description());
        return true;
    }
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
        event->ignore();
        return;
    }
    // Wherever the bar is clicked, its menu opens at its top left corner.
    popupMenu_->popupFor(this, mapToGlobal(QPoint(0, 0)));
    event->accept();
}

void TMediaPlayer::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        current_ = (current_ + kCount - 1) % kCount;
        showCurrent();
        return;
    case Qt::Key_Right:
        current_ = (current_ + 1) % kCount;
        showCurrent();
        return;
    case Qt::Key_Space:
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
    focusMark_->setParent(buttons_[current_]);
    focusMark_->setGeometry(buttons_[current_]->rect());
    focusMark_->setVisible(hasFocus());
}
