// Loading, closing and the master GO ! / STOP through the main window, over
// the fake engine.

#include "deck/Unit1.h"
#include "support/TestEnv.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <array>

namespace {

// Builds a fresh main window for each test over a fake engine with eight outputs, then drives it
// as a user would, through its buttons, menu items, keys and drops. File choices are queued in the
// dialogs object before the click that asks for them, and errors collect there instead of stopping
// the run. What the window asked of the engine is read back from the engine's log as lines such as
// "open", "route" or "play" with the path, and compared in order. Rows are numbered from 1 in the
// tests, while the global lists behind them start at 0.
class Deck : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        engine = &test::installFakeEngine(8);
        for (const char* f : {"/s/a.wav", "/s/b.wav", "/s/c.mid", "/s/d.wav"})
            engine->files[f] = 10000;
        // The window comes last, so it starts on the cleared settings and the engine just
        // installed.
        form = std::make_unique<TForm1>();
    }

    TMediaPlayer* player(int k) const { return (*PlayerList)[k - 1]; }
    TLabel* label(int k) const { return (*LabelList)[k - 1]; }
    TComboBox* box(int k) const { return (*DeviceBoxList)[k - 1]; }

    // The path is queued first because click() runs the handler before returning, and that handler
    // takes the next queued answer from the file dialog.
    void load(int k, const QString& path)
    {
        dialogs.files.push_back(path);
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    // Sends the event straight to the player, so no real mouse or focus is needed. The popup is
    // hidden again at once, but the row it was opened on stays remembered, so a later trigger() of
    // Close1 or Load1 acts on that row.
    void openMenuOn(TMediaPlayer* p)
    {
        QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), p->mapToGlobal(QPoint()));
        QApplication::sendEvent(p, &e);
        form->PopupMenu1->hide();
    }
    // Empties the log as it reads it, so a check sees just the calls made since the previous one.
    // Tests also call it with the result ignored, to discard the calls of their setup.
    std::vector<std::string> takeLog()
    {
        auto log = engine->log;
        engine->log.clear();
        return log;
    }

    test::Dialogs dialogs;
    mm::FakeEngine* engine = nullptr;
    // Declared after dialogs so that it is destroyed first, while dialogs still exists.
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(Deck, EachRowLoadsIntoItsOwnPlayerOnItsOwnOutputAndShowsThePath)
{
    // The outputs run against the rows: row 1 picks index 7, which is out8, and row 8 picks index
    // 0, which is out1. As 9 - k never equals k, a row that used its own number as the output
    // would be caught.
    for (int k = 1; k <= 8; ++k)
        box(k)->setItemIndex(8 - k); // row k on output 9 - k
    for (int k = 1; k <= 8; ++k) {
        const QString path = QStringLiteral("/s/track%1.wav").arg(k);
        engine->files[path.toStdString()] = 1000;
        load(k, path);
        // Exact equality also proves that nothing else was opened, closed or rerouted by this
        // load.
        EXPECT_EQ(takeLog(), (std::vector<std::string>{"open " + path.toStdString(),
                                                       "route " + path.toStdString() + " out" +
                                                           std::to_string(9 - k)}));
        EXPECT_EQ(label(k)->text(), path);
        EXPECT_NE(player(k)->DeviceID(), 0u);
        EXPECT_EQ(player(k)->FileName(), path);
    }
    EXPECT_TRUE(dialogs.errors.isEmpty());
}

TEST_F(Deck, TheContextMenuLoadsAndClosesTheRowItWasOpenedOn)
{
    load(6, "/s/a.wav");
    // Kept as the reference: loading the same file through the menu must later produce this same
    // log and label.
    const auto byButton = takeLog();
    const QString byButtonLabel = label(6)->text();
    form->Close1->trigger(); // opened on no player yet: a checked conversion fails
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Invalid class typecast.")});

    openMenuOn(player(6));
    form->Close1->trigger();
    EXPECT_EQ(player(6)->DeviceID(), 0u);
    EXPECT_EQ(label(6)->text(), QStringLiteral("[EMPTY]"));
    // Drops the calls made by the close, so that the comparison below sees the menu's load alone.
    takeLog();

    dialogs.files.push_back(QStringLiteral("/s/a.wav"));
    openMenuOn(player(6));
    form->Load1->trigger();
    EXPECT_EQ(takeLog(), byButton);
    EXPECT_EQ(label(6)->text(), byButtonLabel);
    for (int k = 1; k <= 8; ++k) {
        if (k != 6) {
            EXPECT_EQ(player(k)->DeviceID(), 0u) << k;
        }
    }

    // Close on an empty track only resets its label.
    openMenuOn(player(2));
    form->Close1->trigger();
    EXPECT_EQ(label(2)->text(), QStringLiteral("[EMPTY]"));
}

TEST_F(Deck, CancelChangesNothingAndTheDialogRemembersTheLastChoice)
{
    load(1, "/s/a.wav");
    takeLog();
    // An empty path is how the fake dialog reports that the user cancelled.
    dialogs.files.push_back(QString()); // Cancel
    form->btLoad1->click();
    EXPECT_TRUE(takeLog().empty());
    EXPECT_EQ(label(1)->text(), QStringLiteral("/s/a.wav"));
    // The second dialog was offered the file chosen in the first as its starting point, even
    // though it was then cancelled.
    EXPECT_EQ(dialogs.lastStartFile, QStringLiteral("/s/a.wav"));
    EXPECT_EQ(dialogs.lastFilters,
              (QStringList{"Wave Files (*.wav)", "All Files (*.*)", "Midi Files (*.mid)"}));
    EXPECT_EQ(dialogs.fileDialogs, 2);
}

TEST_F(Deck, ALoadClosesTheOldFileFirstAndAFailedOneLeavesTheTrackEmpty)
{
    load(3, "/s/a.wav");
    takeLog();
    load(3, "/s/b.wav");
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{"close /s/a.wav", "open /s/b.wav", "route /s/b.wav out1"}));

    load(3, "/s/missing.wav");
    // The old file is closed before the new one is tried, so a failed open cannot fall back to it.
    // No route follows, since there is nothing to route.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"close /s/b.wav", "open /s/missing.wav"}));
    // Fatal on a mismatch, because the next line indexes the first error.
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].startsWith(QStringLiteral("The file cannot be found")));
    EXPECT_EQ(player(3)->DeviceID(), 0u);
    EXPECT_EQ(label(3)->text(), QStringLiteral("[EMPTY]"))
        << "the label must not name a closed file";

    // GO ! and STOP pass over it.
    form->btGo->click();
    form->btStop->click();
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(Deck, TheOutputIsReadOnlyWhenLoadingAndNoSelectionMeansTheDefaultOutput)
{
    // Index -1 is a selector with nothing chosen. The load must still succeed and land on the
    // default output.
    box(2)->setItemIndex(-1);
    load(2, "/s/a.wav");
    EXPECT_EQ(engine->session("/s/a.wav")->output(), "default");
    // Index 4 is out5. Changing the selector now must not move the loaded file, and GO ! must not
    // read it either; the new choice counts from the next load.
    box(2)->setItemIndex(4);
    form->btGo->click();
    EXPECT_EQ(engine->session("/s/a.wav")->output(), "default");
    form->btStop->click();
    load(2, "/s/a.wav");
    // The session is looked up again, since the reload closed the earlier one and opened the file
    // anew.
    EXPECT_EQ(engine->session("/s/a.wav")->output(), "out5");
}

TEST_F(Deck, GoStartsTheLoadedTracksThatAreNotRunningAndStopStopsThemAll)
{
    form->btGo->click(); // nothing loaded: nothing happens
    form->btStop->click();
    EXPECT_TRUE(dialogs.errors.isEmpty());

    load(1, "/s/a.wav");
    load(4, "/s/b.wav");
    load(8, "/s/c.mid");
    // These pointers are used to the end of the test, which is possible because no track is
    // reloaded after this.
    mm::FakeSession* a = engine->session("/s/a.wav");
    mm::FakeSession* b = engine->session("/s/b.wav");
    mm::FakeSession* c = engine->session("/s/c.mid");
    takeLog();

    form->btGo->click();
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{"play /s/a.wav", "play /s/b.wav", "play /s/c.mid"}));
    form->btGo->click(); // running tracks are left alone
    EXPECT_TRUE(takeLog().empty());

    a->advance(4000);
    b->advance(4000);
    c->advance(4000);
    player(4)->Pause(); // with its own button
    c->finish();        // track 8 played to its end
    takeLog();

    form->btStop->click();
    // STOP goes to the paused track and the ended one as well, not just to the one still playing.
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{"stop /s/a.wav", "stop /s/b.wav", "stop /s/c.mid"}));
    EXPECT_EQ(a->positionMs(), 4000) << "STOP keeps the place";
    EXPECT_EQ(b->positionMs(), 4000);

    form->btGo->click();
    // Just the ended track is rewound before it plays. The two stopped at 4000 get a plain play,
    // which is what keeps their place.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"play /s/a.wav", "play /s/b.wav",
                                                   "rewind /s/c.mid", "play /s/c.mid"}));
    EXPECT_EQ(a->positionMs(), 4000) << "GO ! resumes where STOP left it";
    EXPECT_EQ(c->positionMs(), 0) << "an ended track starts again from the start";

    // Enter and Escape are GO ! and STOP.
    form->show();
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_EQ(takeLog().size(), 3u);
    QTest::keyClick(form.get(), Qt::Key_Return);
    // Three plays and no fourth entry: track 8 was already rewound by the last GO !, so it needs
    // no second rewind.
    EXPECT_EQ(takeLog().size(), 3u);
}

TEST_F(Deck, APausedTrackIsResumedByGo)
{
    load(5, "/s/a.wav");
    form->btGo->click();
    player(5)->button(TMPBtnType::btPause)->click();
    EXPECT_EQ(player(5)->Mode(), TMPModes::mpPaused);
    takeLog();
    form->btGo->click();
    // A lone play with no rewind is what makes this a resume.
    EXPECT_EQ(takeLog(), std::vector<std::string>{"play /s/a.wav"});
    EXPECT_EQ(player(5)->Mode(), TMPModes::mpPlaying);
}

TEST_F(Deck, TheLabelHoldsTheFullPathAndCutsItAtItsEdge)
{
    // The path is 3 + 300 + 4 = 307 characters, far wider than the label's 185 pixels. The text
    // must stay whole while the widget neither grows nor wraps.
    const QString path =
        QStringLiteral("/s/") + QString(300, QLatin1Char('x')) + QStringLiteral(".wav");
    engine->files[path.toStdString()] = 1000;
    load(7, path);
    EXPECT_EQ(label(7)->text(), path);
    EXPECT_EQ(label(7)->width(), 185);
    EXPECT_FALSE(label(7)->wordWrap());
}

namespace {

// A drag from a file manager, delivered as the window system delivers it:
// to the widget under the cursor that takes drops, or the nearest parent
// that does.
void dropFiles(QWidget* window, const QPoint& at, const QStringList& paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    data.setText(paths.join('\n')); // file managers send the paths as text too
    // childAt gives the innermost child at the point, or null over bare window. The loop then
    // climbs until a widget takes drops or the window itself is reached.
    QWidget* target = window->childAt(at);
    while (target && target != window && !target->acceptDrops())
        target = target->parentWidget();
    if (!target)
        target = window;
    // Drag events carry positions in the receiver's own coordinates, so the window point is
    // converted for the chosen target.
    const QPoint local = target->mapFrom(window, at);
    QDragEnterEvent enter(local, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A refused enter or move ends the drag here without a drop, so a row that does not accept
    // files simply loads nothing.
    if (!enter.isAccepted())
        return;
    QDragMoveEvent move(local, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    if (!move.isAccepted())
        return;
    QDropEvent drop(QPointF(local), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

} // namespace

TEST_F(Deck, FilesDroppedOnATracksRowLoadIntoItAndTheRowsBelow)
{
    const QString empty = QStringLiteral("[EMPTY]");
    // Files fill rows downwards from the one under the cursor. With three files on row 7, the
    // first two go to rows 7 and 8 and the third becomes one error. A file that fails still uses
    // up its row: with gone.wav and a.wav on row 1, row 1 stays empty and a.wav goes to row 2.
    const struct {
        const char* what;
        const char* on; // the control under the cursor
        QPoint offset;  // from that control's top left
        QStringList files;
        std::array<const char*, 8> labels; // nullptr: [EMPTY]
        int errors;
    } cases[] = {
        {"on row 3's selector",
         "cbDev3",
         {30, 10},
         {"/s/a.wav"},
         {nullptr, nullptr, "/s/a.wav", nullptr, nullptr, nullptr, nullptr, nullptr},
         0},
        {"on row 6's label",
         "lbFile6",
         {5, 5},
         {"/s/b.wav"},
         {nullptr, nullptr, nullptr, nullptr, nullptr, "/s/b.wav", nullptr, nullptr},
         0},
        {"between row 2's player and label",
         "MediaPlayer2",
         {256, 2},
         {"/s/c.mid"},
         {nullptr, "/s/c.mid", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         0},
        {"two on row 7's player fill rows 7 and 8",
         "MediaPlayer7",
         {40, 12},
         {"/s/a.wav", "/s/d.wav"},
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/s/a.wav", "/s/d.wav"},
         0},
        {"three on row 7: the third is named",
         "btLoad7",
         {10, 10},
         {"/s/a.wav", "/s/d.wav", "/s/b.wav"},
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/s/a.wav", "/s/d.wav"},
         1},
        {"a missing file leaves its row empty",
         "btLoad1",
         {10, 10},
         {"/s/gone.wav", "/s/a.wav"},
         {nullptr, "/s/a.wav", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         1},
        {"on GO !: no row",
         "btGo",
         {10, 10},
         {"/s/a.wav"},
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, the assignment below would construct the new window before
        // destroying the old one.
        form.reset(); // the track lists are the window's, one window at a time
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        // The dialogs object outlives the windows, so errors of the previous case would otherwise
        // be counted in this one.
        dialogs.errors.clear();
        auto* under = form->findChild<QWidget*>(QString::fromLatin1(c.on));
        ASSERT_NE(under, nullptr);
        dropFiles(form.get(), under->mapTo(form.get(), c.offset), c.files);
        // Polls until the eight labels and the error count match together, so the check does not
        // depend on the loads being finished when the drop event returns.
        ASSERT_TRUE(test::waitUntil([&] {
            for (int k = 1; k <= 8; ++k)
                if (label(k)->text() != (c.labels[k - 1] ? c.labels[k - 1] : empty))
                    return false;
            return dialogs.errors.size() == c.errors;
        })) << dialogs.errors.join('|').toStdString();
        // The label and the device must agree: a row showing a path has an open device, and an
        // empty row has none.
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(player(k)->DeviceID() != 0, c.labels[k - 1] != nullptr) << k;
        EXPECT_EQ(box(3)->currentText(), QStringLiteral("0: Output 1")); // no text dropped in
        // Selects the one case with both an error and three files; the missing file case also has
        // an error but drops two.
        if (c.errors && c.files.size() == 3) {
            EXPECT_EQ(dialogs.errors.value(0), QStringLiteral("There are eight tracks; not loaded: "
                                                              "/s/b.wav."));
        }
    }
}
