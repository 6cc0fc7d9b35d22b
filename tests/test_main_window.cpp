// The main window's structure and keys, the players' context menu, and the
// About box.

#include "about/About.h"
#include "deck/Unit1.h"
#include "support/TestEnv.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <gtest/gtest.h>

namespace {

// Runs the real form on a fake engine with three outputs, so no sound server is needed. A test
// gives the engine a path and a length in milliseconds, queues that path as the file dialog's
// answer and clicks Load. The form is shown because focus, popups and tooltips need a window on
// the screen.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        // The engine comes before the form, which fills its selectors from the engine's outputs.
        // Tests that need other outputs keep the same order: drop the form, install an engine,
        // build a new form.
        engine = &test::installFakeEngine(3);
        form = std::make_unique<TForm1>();
        form->show();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override { form.reset(); }

    // A missing control is reported here by name, but null is still returned, so the caller has to
    // check before using it.
    QWidget* control(const QString& name) const
    {
        auto* w = form->findChild<QWidget*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }

    test::Dialogs dialogs;
    // Set in SetUp only. Tests that install another engine do not update this pointer, and do not
    // use it after that.
    mm::FakeEngine* engine = nullptr;
    std::unique_ptr<TForm1> form;
};

struct Expected {
    QString name;
    const char* kind;
    QRect geometry;
    // Compared only for push buttons and labels; selectors and players leave it empty.
    QString caption;
    int tag;
};

} // namespace

TEST_F(MainWindow, HoldsEveryControlWhereTheDesignPutsIt)
{
    std::vector<Expected> expected{
        {"btGo", "TButton", {184, 40, 89, 57}, "GO !", 0},
        {"btStop", "TButton", {296, 40, 89, 57}, "STOP", 0},
    };
    // Each track's row as designed: its top, and its label's left and top.
    struct Row {
        int top, labelLeft, labelTop;
    };
    // Rows are 32 pixels apart, from 128 to 128 + 7 * 32 = 352, and each label sits 8 below its
    // row's top. The first label starts at 528 and the others at 527, which is why the numbers are
    // spelled out instead of computed.
    const Row rows[8] = {{128, 528, 136}, {160, 527, 168}, {192, 527, 200}, {224, 527, 232},
                         {256, 527, 264}, {288, 527, 296}, {320, 527, 328}, {352, 527, 360}};
    // Tracks count from 1 and the table from 0. The Load button and the player carry their track
    // number as tag, while selector and label keep 0.
    for (int k = 1; k <= 8; ++k) {
        const Row& r = rows[k - 1];
        const QString n = QString::number(k);
        expected.push_back({"cbDev" + n, "TComboBox", {16, r.top, 145, 21}, {}, 0});
        expected.push_back({"btLoad" + n, "TButton", {168, r.top, 75, 25}, "Load", k});
        expected.push_back({"MediaPlayer" + n, "TMediaPlayer", {248, r.top, 253, 30}, {}, k});
        expected.push_back(
            {"lbFile" + n, "TLabel", {r.labelLeft, r.labelTop, 185, 13}, "[EMPTY]", 0});
    }
    for (const Expected& e : expected) {
        QWidget* w = control(e.name);
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(e.name.toStdString());
        // This compares the exact class name in the meta-object, so a control replaced by its
        // plain Qt base class fails even if it looks the same.
        EXPECT_STREQ(w->metaObject()->className(), e.kind);
        EXPECT_EQ(w->geometry(), e.geometry);
        EXPECT_EQ(Tag(w), e.tag);
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(b->text(), e.caption);
        }
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(l->text(), e.caption);
        }
    }

    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tambrel"));
    // With no window manager the client is the whole window, as designed.
    EXPECT_EQ(form->frameGeometry(), QRect(179, 109, 748, 468));
    // The design's font sizes are in pixels, so they do not change with the screen's resolution.
    EXPECT_TRUE(form->btGo->font().bold());
    EXPECT_EQ(form->btGo->font().pixelSize(), 24);
    EXPECT_EQ(form->font().pixelSize(), 11);
    // The default button is the one Enter presses when the focused control does not take the key.
    EXPECT_TRUE(form->btGo->isDefault());

    // The menus.
    ASSERT_EQ(form->menuBar()->actions().size(), 2);
    EXPECT_EQ(form->File1->title(), QStringLiteral("File"));
    // Comparing the whole list also fails on an added, missing or reordered entry.
    EXPECT_EQ(form->File1->actions(), QList<QAction*>{form->Exit1});
    EXPECT_EQ(form->Exit1->text(), QStringLiteral("E&xit"));
    EXPECT_EQ(form->Help1->title(), QStringLiteral("Help"));
    EXPECT_EQ(form->Help1->actions(), QList<QAction*>{form->About1});
    EXPECT_EQ(form->About1->text(), QStringLiteral("About"));
    EXPECT_EQ(form->PopupMenu1->actions(), (QList<QAction*>{form->Load1, form->Close1}));
    EXPECT_EQ(form->Load1->text(), QStringLiteral("Load"));
    EXPECT_EQ(form->Close1->text(), QStringLiteral("Close"));
    // The order matters: the icon and filter test below takes the wave filter as number 0 and the
    // one for all files as number 1.
    EXPECT_EQ(form->OpenDialog1->nameFilters(),
              (QStringList{"Wave Files (*.wav)", "All Files (*.*)", "Midi Files (*.mid)"}));

    // The track lists, in track order, and each player's bar of nine buttons
    // (disabled while nothing is open).
    ASSERT_EQ(PlayerList->size(), 8);
    for (int k = 1; k <= 8; ++k) {
        const QString n = QString::number(k);
        EXPECT_EQ((*PlayerList)[k - 1]->objectName(), "MediaPlayer" + n);
        EXPECT_EQ((*LabelList)[k - 1]->objectName(), "lbFile" + n);
        EXPECT_EQ((*DeviceBoxList)[k - 1]->objectName(), "cbDev" + n);
        const auto buttons = (*PlayerList)[k - 1]->findChildren<QToolButton*>();
        ASSERT_EQ(buttons.size(), 9);
        for (QToolButton* b : buttons)
            EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        // All eight players share one menu, so the menu has to record which player it was opened
        // on.
        EXPECT_EQ((*PlayerList)[k - 1]->PopupMenu(), form->PopupMenu1);
    }
}

TEST_F(MainWindow, TabOrderRunsThroughTheFirstRowsTheMasterButtonsTheOtherRowsThenTheSelectors)
{
    QStringList expected{"btLoad1", "MediaPlayer1", "btLoad2", "MediaPlayer2", "btGo", "btStop"};
    for (int k = 3; k <= 8; ++k)
        expected << QStringLiteral("btLoad%1").arg(k) << QStringLiteral("MediaPlayer%1").arg(k);
    for (int k = 1; k <= 8; ++k)
        expected << QStringLiteral("cbDev%1").arg(k);

    // Walks Qt's focus chain from the first Load button, noting one name for each expected stop, 6
    // + 12 + 8 = 26 in all.
    QStringList seen;
    QWidget* w = form->btLoad1;
    for (int i = 0; i < expected.size(); ++i) {
        seen << w->objectName();
        w = w->nextInFocusChain();
        // Children that take no focus of their own (labels, inner parts).
        while (w->focusPolicy() == Qt::NoFocus || !expected.contains(w->objectName()))
            w = w->nextInFocusChain();
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(MainWindow, ListsTheOutputsInEverySelectorAndSelectsTheFirstByDefault)
{
    for (TComboBox* cb : *DeviceBoxList) {
        ASSERT_EQ(cb->count(), 3);
        // The number in front is the entry's index, counted from 0, while the fake engine names
        // its outputs from 1.
        EXPECT_EQ(cb->itemText(0), QStringLiteral("0: Output 1"));
        EXPECT_EQ(cb->itemText(2), QStringLiteral("2: Output 3"));
        EXPECT_EQ(cb->ItemIndex(), 0);
        EXPECT_TRUE(cb->isEditable());
    }
    // Typing never adds an entry, and text that names none reads as no selection.
    form->cbDev2->setFocus();
    QTest::keyClicks(form->cbDev2, QStringLiteral("zzz"));
    // Tab leaves the box, so the checks see it after the typing is over.
    QTest::keyClick(form->cbDev2, Qt::Key_Tab);
    EXPECT_EQ(form->cbDev2->count(), 3);
    EXPECT_EQ(form->cbDev2->ItemIndex(), -1);
}

TEST_F(MainWindow, EnterPressesGoAndEscapePressesStopUnlessTheFocusedControlTakesTheKey)
{
    int go = 0, stop = 0;
    QObject::connect(form->btGo, &QPushButton::clicked, [&] { ++go; });
    QObject::connect(form->btStop, &QPushButton::clicked, [&] { ++stop; });

    // The player takes neither key for itself. Return and the keypad's Enter are different keys in
    // Qt and both must reach GO !, hence two presses of it against one of STOP.
    form->MediaPlayer3->setFocus();
    QTest::keyClick(form->MediaPlayer3, Qt::Key_Return);
    QTest::keyClick(form->MediaPlayer3, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(form->MediaPlayer3, Qt::Key_Escape);
    EXPECT_EQ(go, 2);
    EXPECT_EQ(stop, 1);

    // An open drop-down list takes Escape for itself.
    form->cbDev1->setFocus();
    form->cbDev1->showPopup();
    ASSERT_TRUE(test::waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    // Still 1 from before: this Escape went to the list and not on to STOP.
    EXPECT_EQ(stop, 1);
}

TEST_F(MainWindow, TheContextMenuRecordsThePlayerItWasOpenedOn)
{
    // By mouse on row 1, where the mouse is.
    const QPoint inside(20, 10);
    // The event is built by hand and sent straight to the player, so its reason, mouse or
    // keyboard, and its position are exactly known.
    QContextMenuEvent mouse(QContextMenuEvent::Mouse, inside,
                            form->MediaPlayer1->mapToGlobal(inside));
    QApplication::sendEvent(form->MediaPlayer1, &mouse);
    // Checked without waiting, as the player must be recorded by the time the event has been
    // handled; only the menu's appearance is waited for.
    EXPECT_EQ(form->PopupMenu1->PopupComponent(), form->MediaPlayer1);
    ASSERT_TRUE(test::waitUntil([&] { return form->PopupMenu1->isVisible(); }));
    // Hidden before the next event, or the wait below would be met by the menu that is already
    // open.
    form->PopupMenu1->hide();

    // By keyboard on row 8, at the player's top left corner.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0),
                          form->MediaPlayer8->mapToGlobal(QPoint(0, 0)));
    QApplication::sendEvent(form->MediaPlayer8, &key);
    EXPECT_EQ(form->PopupMenu1->PopupComponent(), form->MediaPlayer8);
    ASSERT_TRUE(test::waitUntil([&] { return form->PopupMenu1->isVisible(); }));
    EXPECT_EQ(form->PopupMenu1->pos(), form->MediaPlayer8->mapToGlobal(QPoint(0, 0)));
    form->PopupMenu1->hide();
}

TEST_F(MainWindow, TheAboutBoxShowsModallyTwiceAsTheSameUnchangedWindow)
{
    TfmAbout about(form.get());
    // The menu action shows the box this global points to. It points to a local one here, so it is
    // cleared again before that goes out of scope.
    fmAbout = &about;
    std::vector<QWidget*> shown;
    // Must be called before each trigger, which does not return until the modal box closes. The
    // zero timer fires inside the box's own event loop, waits for the box, notes which window it
    // is and presses OK.
    auto answerWithOk = [&] {
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(
                test::waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
            QWidget* box = QApplication::activeModalWidget();
            shown.push_back(box);
            auto* ok = box->findChild<QPushButton*>(QStringLiteral("OKButton"));
            ASSERT_NE(ok, nullptr);
            ok->click();
        });
    };
    answerWithOk();
    form->About1->trigger();
    answerWithOk();
    form->About1->trigger();
    fmAbout = nullptr;

    ASSERT_EQ(shown.size(), 2u);
    // The same address twice means that the box was reused and not built anew.
    EXPECT_EQ(shown[0], &about);
    EXPECT_EQ(shown[1], &about);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Tambrel"));
    EXPECT_EQ(about.size(), QSize(298, 213));
    EXPECT_EQ(about.ProductName->text(), QStringLiteral("Tambrel"));
    EXPECT_EQ(about.ProductName->parentWidget(), about.Panel1);
    EXPECT_EQ(about.Panel1->geometry(), QRect(8, 8, 281, 161));
    EXPECT_EQ(about.OKButton->geometry(), QRect(111, 180, 75, 25));
    EXPECT_TRUE(about.OKButton->isDefault());
    EXPECT_TRUE(about.ProgramIcon->pixmap().isNull()); // the image stays empty
    EXPECT_FALSE(about.Copyright->text().isEmpty());
}

TEST_F(MainWindow, ARightClickAnywhereOnAPlayerOpensItsMenuAtItsTopLeft)
{
    // Row 2 is empty (every button disabled); row 5 is loaded, so some of
    // its buttons are enabled and some are not.
    engine->files["/music/five.wav"] = 3000;
    dialogs.files.push_back(QStringLiteral("/music/five.wav"));
    form->btLoad5->click();
    ASSERT_NE(form->MediaPlayer5->DeviceID(), 0u);
    // Both states are covered because a disabled Qt widget does not handle mouse events itself, so
    // a click on one reaches the player by another way than a click on an enabled one.
    const struct {
        TMediaPlayer* player;
        TMPBtnType button;
        bool enabled;
    } cases[] = {
        {form->MediaPlayer2, TMPBtnType::btPlay, false},
        {form->MediaPlayer2, TMPBtnType::btEject, false},
        {form->MediaPlayer5, TMPBtnType::btPlay, true},
        {form->MediaPlayer5, TMPBtnType::btRecord, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.player->objectName().toStdString() + " " +
                     c.player->button(c.button)->objectName().toStdString());
        // Makes sure the case still tests the state it is meant for, should the rules for enabling
        // buttons change.
        ASSERT_EQ(c.player->button(c.button)->isEnabled(), c.enabled);
        QToolButton* b = c.player->button(c.button);
        // At the button's place on the screen, through the window system.
        const QPoint at = b->mapTo(form.get(), b->rect().center() + QPoint(3, 2));
        // Sent to the window and not to the button, so Qt itself finds the widget under the
        // pointer and makes the context menu event from the click.
        QTest::mouseClick(form->windowHandle(), Qt::RightButton, Qt::NoModifier, at);
        ASSERT_TRUE(test::waitUntil([&] { return form->PopupMenu1->isVisible(); }));
        EXPECT_EQ(form->PopupMenu1->PopupComponent(), c.player);
        EXPECT_EQ(form->PopupMenu1->pos(), c.player->mapToGlobal(QPoint(0, 0)));
        form->PopupMenu1->hide();
    }
}

TEST_F(MainWindow, APlayersTipSaysWhatItPlaysWhereAndFollowsItWhileShown)
{
    // 125000 ms is 125 s, or 2 * 60 + 5, shown as 2:05.
    engine->files["/music/a song.wav"] = 125000;
    form->cbDev3->setItemIndex(2);
    dialogs.files.push_back(QStringLiteral("/music/a song.wav"));
    form->btLoad3->click();
    form->cbDev3->setItemIndex(0); // the track stays where it was loaded
    TMediaPlayer* mp = form->MediaPlayer3;
    // Waits for the tip to be visible and for its exact text, since it appears after a delay and
    // is rewritten while it stays up.
    auto tipSays = [](const QString& text) {
        return test::waitUntil([&] { return QToolTip::isVisible() && QToolTip::text() == text; });
    };
    QToolButton* play = mp->button(TMPBtnType::btPlay);
    const QPoint at = play->mapTo(form.get(), play->rect().center());
    // Two moves, because Qt starts the delay for a tip when the pointer moves over a widget.
    QTest::mouseMove(form->windowHandle(), at - QPoint(1, 1));
    QTest::mouseMove(form->windowHandle(), at);
    EXPECT_TRUE(tipSays("Play\na song.wav\nstopped, on Output 3\n"
                        "0:00 elapsed, 2:05 remaining, 2:05 in all"))
        << QToolTip::text().toStdString();

    // The pointer stays on the Play button, so from here the same tip must change while it is
    // shown.
    form->btGoClick(form->btGo);
    // 65000 ms played is 1:05, which leaves 125 - 65 = 60 s, shown as 1:00.
    engine->session("/music/a song.wav")->advance(65000);
    EXPECT_TRUE(tipSays("Play\na song.wav\nplaying, on Output 3\n"
                        "1:05 elapsed, 1:00 remaining, 2:05 in all"))
        << QToolTip::text().toStdString();
    EXPECT_EQ(mp->accessibleDescription(),
              QStringLiteral("a song.wav\nplaying, on Output 3\n"
                             "1:05 elapsed, 1:00 remaining, 2:05 in all"));
    form->btStopClick(form->btStop);
    // With the track stopped, Next takes it to its end, and the description must then say so
    // instead of "stopped".
    mp->Next();
    EXPECT_TRUE(test::waitUntil([&] {
        return mp->accessibleDescription().contains(QStringLiteral("at end, on Output 3"));
    })) << mp->accessibleDescription().toStdString();
    QToolTip::hideText();
    EXPECT_EQ(form->MediaPlayer4->accessibleDescription(), QStringLiteral("Nothing loaded"));
}

TEST_F(MainWindow, TheKeyboardsCurrentButtonHasAFocusFrame)
{
    TMediaPlayer* mp = form->MediaPlayer2;
    // One frame serves the whole player: it becomes a child of whichever button is current, so its
    // parent tells which button that is.
    auto* mark = mp->findChild<QWidget*>(QStringLiteral("focusMark"));
    ASSERT_NE(mark, nullptr);
    EXPECT_FALSE(mark->isVisible());
    mp->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return mp->hasFocus(); }));
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->parentWidget(), mp->button(TMPBtnType::btPlay));
    QTest::keyClick(form->windowHandle(), Qt::Key_Right);
    EXPECT_EQ(mark->parentWidget(), mp->button(TMPBtnType::btPause));
    // In the button's own coordinates, so the frame covers the whole button.
    EXPECT_EQ(mark->geometry(), mp->button(TMPBtnType::btPause)->rect());
    form->btGo->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return form->btGo->hasFocus(); }));
    EXPECT_FALSE(mark->isVisible());
}

TEST_F(MainWindow, EnterOnAFocusedPushButtonPressesThatButton)
{
    int go = 0, stop = 0;
    QObject::connect(form->btGo, &QPushButton::clicked, [&] { ++go; });
    QObject::connect(form->btStop, &QPushButton::clicked, [&] { ++stop; });
    // The columns after the key are the expected presses of GO !, presses of STOP and file
    // dialogs. A focused push button takes Enter for itself, so STOP gives 0, 1, 0. From a
    // selector or a player Enter falls to the default button, giving 1, 0, 0. Escape means STOP
    // even on a Load button.
    const struct {
        QWidget* focus;
        Qt::Key key;
        int go, stop, fileDialogs;
    } cases[] = {
        {form->btStop, Qt::Key_Return, 0, 1, 0},       {form->btLoad4, Qt::Key_Return, 0, 0, 1},
        {form->btGo, Qt::Key_Enter, 1, 0, 0},          {form->cbDev2, Qt::Key_Return, 1, 0, 0},
        {form->MediaPlayer6, Qt::Key_Return, 1, 0, 0}, {form->btLoad1, Qt::Key_Escape, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus->objectName().toStdString());
        go = stop = dialogs.fileDialogs = 0;
        dialogs.files.push_back(QString()); // the Load dialog is cancelled
        c.focus->setFocus();
        ASSERT_TRUE(test::waitUntil([&] { return c.focus->hasFocus(); }));
        QTest::keyClick(form->windowHandle(), c.key,
                        c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(go, c.go);
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(dialogs.fileDialogs, c.fileDialogs);
        // Only the Load case uses up its answer; the others would leave theirs queued for the next
        // case.
        dialogs.files.clear();
    }
}

TEST_F(MainWindow, NamesAreShownAsPlainTextWithTheirWholeTextAtHand)
{
    // A path is never markup, and its label's tooltip has all of it.
    const QString path = QStringLiteral("/music/<b>bold</b> and a very long name indeed.wav");
    engine->files[path.toStdString()] = 3000;
    dialogs.files.push_back(path);
    form->btLoad3->click();
    EXPECT_EQ(form->lbFile3->text(), path);
    EXPECT_EQ(form->lbFile3->toolTip(), path);
    // Read as markup, the tags would not be drawn and the label would ask for less width than the
    // plain path needs.
    EXPECT_GE(form->lbFile3->sizeHint().width(),
              form->lbFile3->fontMetrics().horizontalAdvance(path));

    // A long output name: its number stays in sight, the list is wide
    // enough for it, and the tooltip and the accessible value name it.
    form.reset();
    // This name has 31 characters, just as many as an entry keeps, so it is shown uncut but is
    // still too wide for the box.
    test::installFakeEngine(0).devices = {{"mapped pw_card sink, pro output", "long"},
                                          {"Short", "s"}};
    form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QString entry = QStringLiteral("0: mapped pw_card sink, pro output");
    // Without this the checks below would prove nothing, as a name that fits the box is in sight
    // anyway.
    ASSERT_GT(form->cbDev1->fontMetrics().horizontalAdvance(entry), form->cbDev1->width());
    for (int k = 1; k <= 8; ++k) {
        TComboBox* cb = (*DeviceBoxList)[k - 1];
        SCOPED_TRACE(k);
        EXPECT_EQ(cb->currentText(), entry);
        // With the cursor at the start, the edit field shows the beginning of the text, where the
        // number is.
        EXPECT_EQ(cb->lineEdit()->cursorPosition(), 0);
        // The tip holds the entry and, on a second line, the server's name for the output.
        EXPECT_EQ(cb->toolTip(), entry + QStringLiteral("\nlong"));
        EXPECT_GE(cb->view()->minimumWidth(), cb->fontMetrics().horizontalAdvance(entry));
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(cb);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Output of track %1").arg(k));
        EXPECT_EQ(a->text(QAccessible::Value), entry);
    }
    form->cbDev1->setItemIndex(1);
    EXPECT_EQ(form->cbDev1->toolTip(), QStringLiteral("1: Short\ns"));
}

TEST_F(MainWindow, APathWithANewlineIsShownOnOneLineWithTheNewlineMarked)
{
    const QString path = QStringLiteral("/music/act one\nscene\ttwo.wav");
    engine->files[path.toStdString()] = 3000;
    dialogs.files.push_back(path);
    QTest::mouseClick(form->btLoad3, Qt::LeftButton);
    // The player keeps the real path, which it needs to open the file; only the text shown is
    // changed.
    ASSERT_EQ(form->MediaPlayer3->FileName(), path);
    // The newline is shown as U+2424 and the tab as U+2409, the visible symbols for them.
    const QString shown = QStringLiteral("/music/act one\u2424scene\u2409two.wav");
    EXPECT_EQ(form->lbFile3->text(), shown);
    EXPECT_EQ(form->lbFile3->toolTip(), shown);
    EXPECT_EQ(form->lbFile3->accessibleName(), shown);
    // One line: no taller than a label that shows a plain name.
    EXPECT_EQ(form->lbFile3->sizeHint().height(), form->lbFile4->sizeHint().height());
}

TEST_F(MainWindow, OutputsWhoseNamesDifferOnlyFarInAreToldApartByTheirTips)
{
    // The entries are cut where the catalogue cuts them, so they read the
    // same; each one's tip and description have all of its name and the
    // server's name for it.
    form.reset();
    test::installFakeEngine(0).devices = {
        {"Navi 21/23 HDMI/DP Audio Controller Digital Stereo (HDMI)",
         "alsa_output.pci-0000_03_00.1.hdmi-stereo"},
        {"Navi 21/23 HDMI/DP Audio Controller Digital Stereo (HDMI 2)",
         "alsa_output.pci-0000_03_00.1.hdmi-stereo-extra1"}};
    form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QString tips[] = {
        QStringLiteral("0: Navi 21/23 HDMI/DP Audio Controller Digital Stereo (HDMI)\n"
                       "alsa_output.pci-0000_03_00.1.hdmi-stereo"),
        QStringLiteral("1: Navi 21/23 HDMI/DP Audio Controller Digital Stereo (HDMI 2)\n"
                       "alsa_output.pci-0000_03_00.1.hdmi-stereo-extra1")};
    TComboBox* cb = form->cbDev2;
    // Each entry keeps 31 characters of the name after its number, and these two names first
    // differ beyond that.
    EXPECT_EQ(cb->itemText(0), QStringLiteral("0: Navi 21/23 HDMI/DP Audio Contro"));
    EXPECT_EQ(cb->itemText(1), QStringLiteral("1: Navi 21/23 HDMI/DP Audio Contro"));
    EXPECT_EQ(cb->toolTip(), tips[0]);

    // Opened with the mouse, and the pointer held over the second entry.
    QTest::mouseClick(cb, Qt::LeftButton, Qt::NoModifier,
                      QPoint(cb->width() - 6, cb->height() / 2));
    ASSERT_TRUE(test::waitUntil([&] { return cb->view()->isVisible(); }));
    QAbstractItemView* list = cb->view();
    const QPoint at = list->visualRect(cb->model()->index(1, 0)).center();
    // The entry's rectangle is in the viewport's coordinates, so the moves go to the viewport and
    // not to the list around it.
    QTest::mouseMove(list->viewport(), at - QPoint(1, 1));
    QTest::mouseMove(list->viewport(), at);
    EXPECT_TRUE(test::waitUntil([&] {
        return QToolTip::isVisible() && QToolTip::text() == tips[1];
    })) << QToolTip::text().toStdString();
    QToolTip::hideText();

    // A screen reader hears the same on each entry of the list.
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(cb);
    ASSERT_NE(box, nullptr);
    // The box's first accessible child is its list, and the list's children are the entries.
    QAccessibleInterface* entries = box->child(0);
    ASSERT_NE(entries, nullptr);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface* entry = entries->child(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(QAccessible::Name), cb->itemText(i));
        EXPECT_EQ(entry->text(QAccessible::Description), tips[i]);
    }
    // Closes the list, so that it is not left open when the form goes.
    QTest::keyClick(list, Qt::Key_Escape);
}

TEST_F(MainWindow, TheWindowShowsTheProgramsIconAndAllFilesMeansEveryFile)
{
    EXPECT_FALSE(form->windowIcon().isNull());
    EXPECT_FALSE(form->windowIcon().pixmap(32).isNull());
    const QStringList filters = form->OpenDialog1->dialogFilters();
    ASSERT_EQ(filters.size(), 3);
    const QString all = filters[1];
    // Takes what is between the brackets, so that "Wave Files (*.wav)" would give "*.wav".
    const QString pattern = all.mid(all.indexOf('(') + 1).chopped(1);
    // README has no dot, so the pattern "*.*" would not match it. The dialog must therefore be
    // given a wider pattern than the one in the filter's name.
    for (const char* name : {"README", "take.wav", "cue.1.mid"})
        EXPECT_TRUE(QDir::match(pattern, QString::fromLatin1(name))) << name;
    // The counter-check: the wave filter must still turn README away, so the match above is not
    // one that accepts anything.
    EXPECT_FALSE(QDir::match(filters[0].mid(filters[0].indexOf('(') + 1).chopped(1),
                             QStringLiteral("README")));
}

TEST_F(MainWindow, TheAboutBoxPanelHasALoweredOuterAndARaisedInnerBevel)
{
    TfmAbout about(form.get());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_EQ(about.Copyright->geometry(), QRect(8, 80, 140, 13));
    // The notice is read whole, not cut at the label's edge.
    EXPECT_TRUE(about.Copyright->text().startsWith(QStringLiteral("\u00A9 2026 Brevane")));
    EXPECT_LE(about.Copyright->fontMetrics().horizontalAdvance(about.Copyright->text()),
              about.Copyright->contentsRect().width());
    // The panel is drawn into an image, and its edges are read as pixels: the outer bevel in the
    // outermost row and column, the inner one a pixel further in. Each side is sampled at its
    // middle, away from the corners where light and dark lines meet.
    const QImage panel = about.Panel1->grab().toImage();
    auto lightness = [&](int x, int y) { return QColor(panel.pixel(x, y)).lightness(); };
    const int w = panel.width(), h = panel.height();
    // Lowered: dark above and left, light below and right; raised the other way.
    EXPECT_LT(lightness(w / 2, 0), lightness(w / 2, h - 1)) << "the outer bevel is not lowered";
    EXPECT_LT(lightness(0, h / 2), lightness(w - 1, h / 2));
    EXPECT_GT(lightness(w / 2, 1), lightness(w / 2, h - 2)) << "the inner bevel is not raised";
    EXPECT_GT(lightness(1, h / 2), lightness(w - 2, h / 2));
    about.hide();
}
