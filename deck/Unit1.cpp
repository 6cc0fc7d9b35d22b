#include "deck/Unit1.h"

#include "about/About.h"
#include "platform/Exceptions.h"
#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/Application.h"
#include "settings/OutputStore.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <string>
#include <vector>

std::unique_ptr<QList<TMediaPlayer*>> PlayerList;
std::unique_ptr<QList<TLabel*>> LabelList;
std::unique_ptr<QList<TComboBox*>> DeviceBoxList;
TForm1* Form1 = nullptr;

namespace {

// The empty-track text, in the user's language.
QString emptyText()
{
    return TForm1::tr("[EMPTY]");
}

// What each selector was restored from. A selector that neither the user
// nor the program has moved since saves back the byte it came from, so a
// start with an output missing (an interface unplugged, no sound server)
// does not forget the user's choice.
// A selector restored by its output's stored name shows that output
// wherever it is listed now, and saves its number as it is now.
struct Restored {
    bool valid = false; // false: nothing read, or the stored value was rejected
    TOutputAssignments bytes{};
    TOutputNames names{};
    int index[8]{};
    bool byName[8]{};
    bool byNumber[8]{}; // the stored number is listed, and shown
    bool chosen[8]{};   // the user picked an entry, even the one shown
};
Restored g_restored;
// The stable name of each output in the catalogue, by number.
std::vector<std::string> g_outputIds;

// One of the texts an output answers for: its stable name or its whole
// description. Empty when it has none.
std::string outputText(UINT number, UINT sizeMessage, UINT textMessage)
{
    DWORD size = 0;
    auto* handle = reinterpret_cast<HWAVEOUT>(static_cast<std::uintptr_t>(number));
    if (waveOutMessage(handle, sizeMessage, reinterpret_cast<DWORD_PTR>(&size), 0) !=
            MMSYSERR_NOERROR ||
        size == 0)
        return {};
    std::string text(size, '\0');
    if (waveOutMessage(handle, textMessage, reinterpret_cast<DWORD_PTR>(text.data()), size) !=
        MMSYSERR_NOERROR)
        return {};
    text.resize(size - 1);
    return text;
}

std::string outputId(UINT number)
{
    return outputText(number, DRV_QUERYFUNCTIONINSTANCEIDSIZE, DRV_QUERYFUNCTIONINSTANCEID);
}

// A file label shows the path on one line, cut at its edge, and all of it
// as a tooltip.
void showFile(TLabel* label, const QString& path)
{
    label->setCaption(path);
    label->setToolTip(path == emptyText() ? QString() : oneLine(path));
}

template <typename T> T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace

TForm1::TForm1()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(tr("Tambrel"));
    setFont(designFont(11));
    setAcceptDrops(true);
    buildControls();
    TApplication::runHandler([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    TApplication::runHandler([this] { FormDestroy(this); });
    // The players close their devices as they are destroyed with the window.
}

void TForm1::buildControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    TButton* loads[8];
    TMediaPlayer* players[8];
    TLabel* labels[8];
    TComboBox* boxes[8];
    for (int k = 1; k <= 8; ++k) {
        const int y = 96 + 32 * k;
        const QString n = QString::number(k);
        auto* cb = new TComboBox(client);
        cb->setObjectName(QStringLiteral("cbDev") + n);
        cb->setGeometry(16, y, 145, 21);
        cb->setAccessibleName(tr("Output of track %1").arg(k));
        auto* bt = new TButton(tr("Load"), client);
        bt->setObjectName(QStringLiteral("btLoad") + n);
        bt->setGeometry(168, y, 75, 25);
        bt->setTag(k);
        bt->setAccessibleName(tr("Load track %1").arg(k));
        bt->setAutoDefault(false);
        auto* mp = new TMediaPlayer(client);
        mp->setObjectName(QStringLiteral("MediaPlayer") + n);
        mp->setGeometry(248, y, 253, 30);
        mp->setTag(k);
        mp->setAccessibleName(tr("Player of track %1").arg(k));
        auto* lb = new TLabel(client);
        lb->setObjectName(QStringLiteral("lbFile") + n);
        lb->setGeometry(k == 1 ? 528 : 527, y + 8, 185, 13);
        lb->setCaption(emptyText());
        loads[k - 1] = bt;
        players[k - 1] = mp;
        labels[k - 1] = lb;
        boxes[k - 1] = cb;
        connect(bt, &QPushButton::clicked, this,
                [this, bt] { TApplication::runHandler([&] { btLoad1Click(bt); }); });
    }
    btLoad1 = loads[0], btLoad2 = loads[1], btLoad3 = loads[2], btLoad4 = loads[3];
    btLoad5 = loads[4], btLoad6 = loads[5], btLoad7 = loads[6], btLoad8 = loads[7];
    MediaPlayer1 = players[0], MediaPlayer2 = players[1], MediaPlayer3 = players[2];
    MediaPlayer4 = players[3], MediaPlayer5 = players[4], MediaPlayer6 = players[5];
    MediaPlayer7 = players[6], MediaPlayer8 = players[7];
    lbFile1 = labels[0], lbFile2 = labels[1], lbFile3 = labels[2], lbFile4 = labels[3];
    lbFile5 = labels[4], lbFile6 = labels[5], lbFile7 = labels[6], lbFile8 = labels[7];
    cbDev1 = boxes[0], cbDev2 = boxes[1], cbDev3 = boxes[2], cbDev4 = boxes[3];
    cbDev5 = boxes[4], cbDev6 = boxes[5], cbDev7 = boxes[6], cbDev8 = boxes[7];

    const QFont big = designFont(24, true);
    btGo = named(new TButton(tr("GO !"), client), "btGo");
    btGo->setGeometry(184, 40, 89, 57);
    btGo->setFont(big);
    btGo->setStyleSheet(QStringLiteral("color: red;"));
    btGo->setDefault(true);
    btStop = named(new TButton(tr("STOP"), client), "btStop");
    btStop->setGeometry(296, 40, 89, 57);
    btStop->setFont(big);
    btStop->setStyleSheet(QStringLiteral("color: red;"));
    connect(btGo, &QPushButton::clicked, this,
            [this] { TApplication::runHandler([this] { btGoClick(btGo); }); });
    connect(btStop, &QPushButton::clicked, this,
            [this] { TApplication::runHandler([this] { btStopClick(btStop); }); });

    OpenDialog1 = std::make_unique<TOpenDialog>(this);
    OpenDialog1->setFilter(tr("Wave Files") + QStringLiteral("|*.wav|") + tr("All Files") +
                           QStringLiteral("|*.*|") + tr("Midi Files") + QStringLiteral("|*.mid"));

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    File1 = named(MainMenu1->addMenu(tr("File")), "File1");
    Exit1 = File1->addAction(tr("E&xit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Help1 = named(MainMenu1->addMenu(tr("Help")), "Help1");
    About1 = Help1->addAction(tr("About"));
    About1->setObjectName(QStringLiteral("About1"));
    connect(Exit1, &QAction::triggered, this,
            [this] { TApplication::runHandler([this] { Exit1Click(Exit1); }); });
    connect(About1, &QAction::triggered, this,
            [this] { TApplication::runHandler([this] { About1Click(About1); }); });

    PopupMenu1 = named(new TPopupMenu(this), "PopupMenu1");
    Load1 = PopupMenu1->addAction(tr("Load"));
    Load1->setObjectName(QStringLiteral("Load1"));
    Close1 = PopupMenu1->addAction(tr("Close"));
    Close1->setObjectName(QStringLiteral("Close1"));
    connect(Load1, &QAction::triggered, this,
            [this] { TApplication::runHandler([this] { LoadFile1Click(Load1); }); });
    connect(Close1, &QAction::triggered, this,
            [this] { TApplication::runHandler([this] { Close1Click(Close1); }); });
    for (TMediaPlayer* mp : players)
        mp->setPopupMenu(PopupMenu1);

    // Tab order: the first two rows, the master buttons, the other rows,
    // then the selectors.
    QList<QWidget*> order{btLoad1, MediaPlayer1, btLoad2, MediaPlayer2, btGo, btStop};
    for (int k = 3; k <= 8; ++k)
        order << loads[k - 1] << players[k - 1];
    for (TComboBox* cb : boxes)
        order << cb;
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);
}

void TForm1::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (placed_)
        return;
    placed_ = true;
    placing_ = true;
    // A window manager frames the window before it first shows it, and the
    // window is first exposed after that: the frame is known from then on.
    if (QWindow* window = windowHandle())
        window->installEventFilter(this);
    placeAsDesigned();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (placing_ && watched == windowHandle() && event->type() == QEvent::Expose)
        placeAsDesigned();
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::placeAsDesigned()
{
    // The design gives the outer size, frame included. A window manager
    // frames the window only after it is shown and says how wide the frame
    // is later still, so each time the frame we know of changes the client
    // is sized again, until the user sizes the window or it is maximised.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame == placedFrame_ && size() == placedSize_)
        return;
    placedFrame_ = frame;
    placedSize_ = QSize(748 - frame.width(), 468 - frame.height());
    resize(placedSize_);
    move(179, 109);
}

void TForm1::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    if (placing_)
        placeAsDesigned();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // A size we did not ask for is the user's (or the window manager's
    // maximising): from then on the window is theirs.
    if (placing_ && (size() != placedSize_ || windowState() != Qt::WindowNoState))
        placing_ = false;
    if (placing_)
        placeAsDesigned();
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // Keys the focused control left alone: Enter is GO !, Escape is STOP.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            btGo->click();
            return;
        case Qt::Key_Escape:
            btStop->click();
            return;
        default:
            break;
        }
    }
    QMainWindow::keyPressEvent(event);
}

void TForm1::FormCreate(QObject*)
{
    PlayerList = std::make_unique<QList<TMediaPlayer*>>();
    *PlayerList << MediaPlayer1 << MediaPlayer2 << MediaPlayer3 << MediaPlayer4 << MediaPlayer5
                << MediaPlayer6 << MediaPlayer7 << MediaPlayer8;
    LabelList = std::make_unique<QList<TLabel*>>();
    *LabelList << lbFile1 << lbFile2 << lbFile3 << lbFile4 << lbFile5 << lbFile6 << lbFile7
               << lbFile8;
    DeviceBoxList = std::make_unique<QList<TComboBox*>>();
    *DeviceBoxList << cbDev1 << cbDev2 << cbDev3 << cbDev4 << cbDev5 << cbDev6 << cbDev7 << cbDev8;

    // The device catalogue, the same in every selector.
    const UINT deviceCount = waveOutGetNumDevs();
    g_outputIds.clear();
    for (UINT n = 0; n < deviceCount; ++n) {
        g_outputIds.push_back(outputId(n));
        WAVEOUTCAPSA caps{};
        waveOutGetDevCapsA(n, &caps, sizeof caps);
        const QString name =
            QString::fromUtf8(caps.szPname, qstrnlen(caps.szPname, sizeof caps.szPname));
        const QString entry = QString::number(n) + QStringLiteral(": ") + name;
        // The entry is cut where the name is; outputs that differ only
        // further on are told apart by the whole of it and the server's name.
        const std::string whole = outputText(n, DRV_QUERYDESCRIPTIONSIZE, DRV_QUERYDESCRIPTION);
        QString tip = QString::number(n) + QStringLiteral(": ") +
                      (whole.empty() ? name : QString::fromStdString(whole));
        if (!g_outputIds.back().empty())
            tip += QLatin1Char('\n') + QString::fromStdString(g_outputIds.back());
        for (TComboBox* cb : *DeviceBoxList)
            cb->addEntry(entry, tip);
    }

    // The stored output choices.
    g_restored = {};
    for (int k = 1; k <= 8; ++k)
        connect((*DeviceBoxList)[k - 1], &QComboBox::activated, this,
                [k] { g_restored.chosen[k - 1] = true; });
    TOutputAssignments outputs{};
    LoadOutputs(outputs);
    // A name chooses only while its track's number is still the one it was
    // saved beside; a number edited since is the user's word.
    TOutputNames names{};
    LoadOutputNames(names, outputs);
    QStringList missing;
    for (int k = 1; k <= 8; ++k) {
        const std::string& name = names[k - 1];
        const auto found = name.empty() ? g_outputIds.end()
                                        : std::find(g_outputIds.begin(), g_outputIds.end(), name);
        const unsigned b = outputs[k - 1];
        // A named output that is not listed is missing, whatever has its
        // number now: the track goes where a number naming no output goes.
        const bool gone = !name.empty() && found == g_outputIds.end();
        const int index = found != g_outputIds.end() ? static_cast<int>(found - g_outputIds.begin())
                          : !gone && b < deviceCount ? static_cast<int>(b)
                                                     : 0;
        (*DeviceBoxList)[k - 1]->setItemIndex(index);
        g_restored.index[k - 1] = (*DeviceBoxList)[k - 1]->ItemIndex();
        g_restored.byName[k - 1] = found != g_outputIds.end();
        g_restored.byNumber[k - 1] = !g_restored.byName[k - 1] && !gone && b < deviceCount;
        if (gone)
            missing << tr("track %1 (set to %2)").arg(k).arg(QString::fromStdString(name));
    }
    g_restored.bytes = outputs;
    g_restored.names = names;
    g_restored.valid = true;
    if (missing.isEmpty())
        return;
    const QString tracks = missing.join(QStringLiteral(", "));
    if (deviceCount == 0)
        throw Exception(
            tr("These tracks' outputs are not there now, and no other output is listed: %1.")
                .arg(tracks)
                .toStdString());
    throw Exception(tr("These tracks' outputs are not there now; they play on %1 until they are "
                       "back: %2.")
                        .arg(cbDev1->itemText(0), tracks)
                        .toStdString());
}

void TForm1::FormDestroy(QObject*)
{
    TOutputAssignments outputs{};
    TOutputNames names{};
    for (int k = 1; k <= 8; ++k) {
        const int index = (*DeviceBoxList)[k - 1]->ItemIndex();
        const bool kept =
            g_restored.valid && !g_restored.chosen[k - 1] && index == g_restored.index[k - 1];
        outputs[k - 1] = kept && !g_restored.byName[k - 1]
                             ? g_restored.bytes[k - 1]
                             : static_cast<std::uint8_t>(index & 0xFF);
        // An output that is not there now keeps its name, for when it is
        // back; one shown by its number alone gets the name of what it shows.
        const bool keepName =
            kept && (!g_restored.names[k - 1].empty() || !g_restored.byNumber[k - 1]);
        names[k - 1] = keepName ? g_restored.names[k - 1]
                       : index >= 0 && static_cast<std::size_t>(index) < g_outputIds.size()
                           ? g_outputIds[static_cast<std::size_t>(index)]
                           : std::string();
    }
    SaveOutputs(outputs);
    SaveOutputNames(names, outputs);
    PlayerList.reset();
    LabelList.reset();
    DeviceBoxList.reset();
}

void TForm1::btLoad1Click(QObject* Sender)
{
    if (!OpenDialog1->execute())
        return;
    loadInto(Tag(Sender), OpenDialog1->fileName());
}

void TForm1::loadInto(int Track, const QString& FileName)
{
    const int k = Track;
    if (k < 1 || k > 8)
        throw Exception(tr("The control has no track number").toStdString());
    const int output = (*DeviceBoxList)[k - 1]->ItemIndex();
    try {
        MPLoader((*PlayerList)[k - 1], output, FileName);
    } catch (const EMCIDeviceError&) {
        // The old file is closed by now; the label must not name it.
        showFile((*LabelList)[k - 1], emptyText());
        throw;
    }
    showFile((*LabelList)[k - 1], FileName);
}

void TForm1::LoadFiles(int FirstTrack, const QStringList& FileNames)
{
    QStringList left;
    for (qsizetype i = 0; i < FileNames.size(); ++i) {
        const qsizetype k = FirstTrack + i;
        if (k > 8) {
            left << FileNames[i];
            continue;
        }
        TApplication::runHandler([&] { loadInto(static_cast<int>(k), FileNames[i]); });
    }
    if (!left.isEmpty())
        TApplication::runHandler([&] {
            throw Exception(tr("There are eight tracks; not loaded: %1")
                                .arg(left.join(QStringLiteral(", ")))
                                .toStdString());
        });
}

namespace {

// The local files a drag carries, in its order; none if it carries
// anything else as well.
QStringList droppedFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            return {};
        files << url.toLocalFile();
    }
    return files;
}

} // namespace

int TForm1::trackAt(const QPoint& at) const
{
    // Row k runs from its controls' top, 96 + 32k, to the next row's.
    const int y = centralWidget()->mapFrom(this, at).y() - 96;
    const int k = y >= 0 ? y / 32 : 0;
    return k >= 1 && k <= 8 ? k : 0;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event)
{
    // Only a row takes the files: the cursor says where they would go.
    if (trackAt(event->position().toPoint()) != 0)
        event->acceptProposedAction();
    else
        event->ignore();
}

void TForm1::dropEvent(QDropEvent* event)
{
    const int k = trackAt(event->position().toPoint());
    const QStringList files = droppedFiles(event->mimeData());
    if (k == 0 || files.isEmpty())
        return;
    event->acceptProposedAction();
    // Several files fill this row and the rows below it. Loaded once the
    // drop has returned, so the file manager is not held by an error box.
    QTimer::singleShot(0, this, [this, k, files] { LoadFiles(k, files); });
}

void TForm1::MPLoader(TMediaPlayer* Player, int Output, QString FileName)
{
    Player->Close();
    Player->setFileName(FileName);
    Player->Open();
    // The output is fixed here; the selector may show another later. A
    // track that could not be routed plays on the default output, and the
    // player says which it plays on.
    MCI_WAVE_SET_PARMS parms{};
    parms.wOutput = static_cast<UINT>(Output);
    mciSendCommandA(Player->DeviceID(), MCI_SET, MCI_WAVE_OUTPUT,
                    reinterpret_cast<DWORD_PTR>(&parms));
}

void TForm1::LoadFile1Click(QObject*)
{
    btLoad1Click(PopupMenu1->PopupComponent());
}

void TForm1::Close1Click(QObject*)
{
    auto* player = qobject_cast<TMediaPlayer*>(PopupMenu1->PopupComponent());
    if (!player)
        throw EInvalidCast(tr("Invalid class typecast").toStdString());
    player->Close();
    showFile((*LabelList)[player->Tag() - 1], emptyText());
}

void TForm1::btGoClick(QObject*)
{
    for (int k = 1; k <= 8; ++k) {
        TMediaPlayer* p = (*PlayerList)[k - 1];
        if (!p->DeviceID())
            continue;
        const TMPModes mode = p->Mode();
        if (mode == TMPModes::mpStopped || mode == TMPModes::mpPaused || mode == TMPModes::mpOpen)
            p->Play();
    }
}

void TForm1::btStopClick(QObject*)
{
    for (int k = 1; k <= 8; ++k) {
        TMediaPlayer* p = (*PlayerList)[k - 1];
        if (p->DeviceID() != 0)
            p->Stop();
    }
}

void TForm1::PressForCue(const control::Cue& cue)
{
    if (cue.action == control::CueAction::Go) {
        btGo->click();
        return;
    }
    if (cue.action == control::CueAction::Stop) {
        btStop->click();
        return;
    }
    if (cue.track < 1 || cue.track > 8 || !PlayerList)
        return;
    TMediaPlayer* player = (*PlayerList)[cue.track - 1];
    const TMPBtnType button = cue.action == control::CueAction::TrackPlay    ? TMPBtnType::btPlay
                              : cue.action == control::CueAction::TrackPause ? TMPBtnType::btPause
                                                                             : TMPBtnType::btStop;
    player->button(button)->click();
}

void TForm1::Exit1Click(QObject*)
{
    close();
}

void TForm1::About1Click(QObject*)
{
    fmAbout->ShowModal();
}
