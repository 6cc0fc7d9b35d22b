// The stored output choices: the read table through the real file, the
// restore and save steps of the main window, and that no fault of the file
// loses the user's data.

#include "deck/Unit1.h"
#include "platform/Exceptions.h"
#include "platform/registry/HiveFile.h"
#include "settings/OutputStore.h"
#include "support/FakeEngine.h"
#include "support/TestEnv.h"

#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Drives LoadOutputs, SaveOutputs and the main window TForm1 against a real settings file at
// test::hivePath(), and judges them mostly by the bytes left there. A test typically writes a file
// by hand, builds a TForm1, which restores the choices into the selectors of DeviceBoxList, and
// lets it be destroyed, which is when it saves. That is why the form sits in an inner scope that
// closes before the file is read back. The engine that lists the outputs, and the collector of
// error boxes, have to be in place before the form is built. Table tests reset the settings for
// each case, so that no case finds the file of the one before.
const std::string kKey = "[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n";

// Replaces the whole file by the REGEDIT4 header and the body, so a body starts with a key line or
// a comment. The temporary stream closes at the end of its statement, so the file is complete when
// this returns.
void writeHive(const std::string& body)
{
    // A stream creates a file but no folders, and a fresh start may have none.
    fs::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath(), std::ios::binary) << "REGEDIT4\n\n" << body;
}

// Gives the bytes unchanged, for exact comparison. A file that is missing or can't be opened gives
// an empty string, not an error, so a search in the result then finds nothing.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the copies by the start of their name, in the settings folder itself and not below it. The
// folder has to exist, since the iterator throws otherwise. The order is the directory's own, so
// callers check that there is one before they take the first.
std::vector<fs::path> setAside()
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(test::hivePath().parent_path()))
        if (e.path().filename().string().find("user.reg.corrupt-") == 0)
            out.push_back(e.path());
    return out;
}

// A full disk, as far as this process can tell: a file size limit makes
// every write fail, even for root. It lasts as long as the guard.
class FullDisk {
public:
    FullDisk()
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that the code under test can report.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old_;
        // Only the soft limit goes down. The hard one stays as it was, so the destructor may raise
        // the soft limit again without being root. A settings file with its header and key line is
        // longer than 16 bytes.
        tiny.rlim_cur = 16;
        active_ = setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    ~FullDisk() { setrlimit(RLIMIT_FSIZE, &old_); }
    // Tests assert this first: had the limit been refused, the save would succeed and the failure
    // would point at the wrong place.
    bool active() const { return active_; }

private:
    struct rlimit old_ {};
    bool active_ = false;
};

class Store : public ::testing::Test {
protected:
    // Runs before each test of the fixture, but not between the cases of a table, so the loops
    // call it again themselves.
    void SetUp() override { test::freshSettings(); }
};

} // namespace

TEST_F(Store, ReadsWhatTheTableAcceptsAndRejectsTheRest)
{
    const std::string invalid = "Invalid data type for 'Outputs'";
    // Up to eight bytes are accepted and the rest filled with zeros: 01,02,03 gives 1, 2, 3 and
    // five zeros, while nine bytes are refused. The type decides too: binary, hex(b), hex(7) and
    // hex(0) pass, but a string, hex(2) and a dword do not, even where their bytes would fit. The
    // last case shows that key and value names match in any letter case.
    const struct {
        std::string hive; // empty: no file at all
        TOutputAssignments expected;
        std::string error;
    } cases[] = {
        {"", {}, ""},
        {"[HKEY_CURRENT_USER\\Software\\Other]\n\"Outputs\"=hex:01\n", {}, ""},
        {kKey, {}, ""},
        {kKey + "\"Outputs\"=hex:\n", {}, ""},
        {kKey + "\"Outputs\"=hex:01,02,03\n", {1, 2, 3, 0, 0, 0, 0, 0}, ""},
        {kKey + "\"Outputs\"=hex:08,07,06,05,04,03,02,01\n", {8, 7, 6, 5, 4, 3, 2, 1}, ""},
        {kKey + "\"Outputs\"=hex:01,02,03,04,05,06,07,08,09\n", {}, invalid},
        {kKey + "\"Outputs\"=\"01\"\n", {}, invalid},
        {kKey + "\"Outputs\"=hex(2):30,00\n", {}, invalid},
        {kKey + "\"Outputs\"=dword:00000001\n", {}, invalid},
        {kKey + "\"Outputs\"=hex(4):01,00,00,00\n", {}, invalid},
        {kKey + "\"Outputs\"=hex(b):01,02,03,04,05,06,07,08\n", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
        {kKey + "\"Outputs\"=hex(7):41,00,00\n", {0x41, 0, 0, 0, 0, 0, 0, 0}, ""},
        {kKey + "\"Outputs\"=hex(0):05\n", {5, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"[hkey_current_user\\SOFTWARE\\brevane\\TAMBREL\\defaultcfg]\n\"OUTPUTS\"=hex:07\n",
         {7, 0, 0, 0, 0, 0, 0, 0},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hive);
        test::freshSettings();
        if (!c.hive.empty())
            writeHive(c.hive);
        TOutputAssignments got{};
        try {
            LoadOutputs(got);
            // Reached only when nothing was thrown, so a case that expects an error fails here if
            // the load accepts the value.
            EXPECT_EQ(c.error, "");
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        // After a refusal the content of the array is not checked; the test promises nothing about
        // it.
        if (c.error.empty()) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(Store, EachTrackIsRestoredAndAnUnmovedSelectorSavesBackWhatItCameFrom)
{
    using Act = std::function<void(TForm1&)>;
    const Act none = [](TForm1&) {};
    // shown is what the selectors hold after the restore and before act runs; saved is the file
    // after the form is gone. With three outputs the stored 02,03,ff,01 shows 2, 0, 0, 1, because
    // 3 and ff name no listed output, yet 03 and ff are written back since nobody moved those
    // selectors. An index of -1 that was chosen is saved as ff.
    const struct {
        const char* what;
        int outputs;
        std::string stored; // empty: no file
        Act act;
        std::array<int, 8> shown;
        std::string saved;
    } cases[] = {
        {"first start, then the choices 2, 0, 1 and none",
         3,
         "",
         [](TForm1& f) {
             f.cbDev1->setItemIndex(2);
             f.cbDev2->setItemIndex(0);
             f.cbDev3->setItemIndex(1);
             f.cbDev4->setItemIndex(-1);
         },
         {0, 0, 0, 0, 0, 0, 0, 0},
         "02,00,01,ff,00,00,00,00"},
        {"missing outputs fall back to the first, and are kept",
         3,
         "02,03,ff,01",
         none,
         {2, 0, 0, 1, 0, 0, 0, 0},
         "02,03,ff,01,00,00,00,00"},
        {"no sound server at all keeps every choice",
         0,
         "02,03,ff,01,07",
         none,
         {-1, -1, -1, -1, -1, -1, -1, -1},
         "02,03,ff,01,07,00,00,00"},
        {"a track moved to another output saves it",
         3,
         "05,05",
         [](TForm1& f) { f.cbDev1->setItemIndex(1); },
         {0, 0, 0, 0, 0, 0, 0, 0},
         "01,05,00,00,00,00,00,00"},
        {"the user picking the shown output saves it",
         3,
         "04,04",
         [](TForm1& f) {
             // Down goes from 0 to 1 and Up returns to 0, so the selector ends where it began. It
             // still counts as a choice: the stored 04 becomes 00, while track 2, left alone,
             // keeps its 04.
             f.cbDev1->setFocus();
             QTest::keyClick(f.cbDev1, Qt::Key_Down);
             QTest::keyClick(f.cbDev1, Qt::Key_Up);
         },
         {0, 0, 0, 0, 0, 0, 0, 0},
         "00,04,00,00,00,00,00,00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::freshSettings();
        test::installFakeEngine(c.outputs);
        if (!c.stored.empty())
            writeHive(kKey + "\"Outputs\"=hex:" + c.stored + "\n");
        {
            TForm1 form;
            form.show();
            // The case that sets the focus and sends keys needs a window that is really on screen.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
            // Tracks count from 1 and the list from 0. The number k is printed with a failure to
            // tell which track was wrong.
            for (int k = 1; k <= 8; ++k)
                EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(), c.shown[k - 1]) << k;
            c.act(form);
        }
        const std::string text = readFile(test::hivePath());
        // The line end is part of the search, so a value with more than the eight expected bytes
        // would not match.
        EXPECT_NE(text.find("\"Outputs\"=hex:" + c.saved + "\n"), std::string::npos) << text;
    }
}

// The value as the settings file spells a REG_MULTI_SZ.
std::string multiSz(const std::vector<std::string>& strings)
{
    std::string bytes;
    // Each string brings its own zero byte, empty ones too, and the list gets one more after the
    // loop: the single string "a" becomes hex(7):61,00,00.
    for (const std::string& s : strings)
        bytes += s + '\0';
    bytes += '\0';
    std::string out = "hex(7):";
    char hex[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast a byte of 0x80 or more would turn negative where char is signed, and
        // print as a run of f digits instead of its own two.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        out += (i ? "," : "") + std::string(hex);
    }
    return out;
}

TEST_F(Store, AnOutputIsFoundByItsNameWhileItsNumberIsTheOneSavedBesideIt)
{
    // Saved at the last exit: track 1 on out3 (number 2), track 2 on out1
    // (number 0), track 3 on an output that was missing then (number 255,
    // shown as the first), each name beside the number it was saved with.
    const std::string names = multiSz({"out3", "out1", "", "", "", "", "", ""});
    const std::string savedWith = "02,00,ff,00,00,00,00,00";
    using Three = std::array<std::string, 3>;
    // The rule shows in the case with an output added in front: the numbers 02,00 equal those
    // saved beside the names, so the names hold, and out3 is found at 3 and out1 at 1. Where a
    // number differs from its saved one, as 01 against 02, the name is ignored and the number is
    // used. Track 3 has no name and the number 255, so it shows the first output, keeps 255, and
    // is not mentioned in the error box.
    const struct {
        const char* what;
        std::vector<std::string> ids; // the outputs listed now, in order
        std::string numbers;          // "Outputs"
        std::string stored;           // "OutputNames", empty: none
        std::string namesFor;         // "OutputNamesFor", empty: none
        std::array<int, 3> shown;
        // The first three tracks are compared; the other five play no part in these cases.
        TOutputAssignments savedNumbers;
        Three savedNames;
        QString told = {}; // the error box at start
    } cases[] = {
        {"as it was",
         {"out1", "out2", "out3"},
         "02,00,ff",
         names,
         savedWith,
         {2, 0, 0},
         {2, 0, 255},
         {"out3", "out1", ""}},
        {"an output removed before it: found by name; the one removed is told, plays on the "
         "first and keeps its name",
         {"out2", "out3"},
         "02,00,ff",
         names,
         savedWith,
         {1, 0, 0},
         {1, 0, 255},
         {"out3", "out1", ""},
         "These tracks' outputs are not there now; they play on 0: Output out2 until they are "
         "back: track 2 (set to out1)."},
        {"an output added before them",
         {"new", "out1", "out2", "out3"},
         "02,00,ff",
         names,
         savedWith,
         {3, 1, 0},
         {3, 1, 255},
         {"out3", "out1", ""}},
        {"numbers edited by hand since: each number rules, and is saved back",
         {"out1", "out2", "out3"},
         "01,06,ff",
         names,
         savedWith,
         {1, 0, 0},
         {1, 6, 255},
         {"out2", "", ""}},
        {"an output added before them and track 1's number edited: only track 2 by its name",
         {"new", "out1", "out2", "out3"},
         "00,00,ff",
         names,
         savedWith,
         {0, 1, 0},
         {0, 1, 255},
         {"new", "out1", ""}},
        {"a name no longer there: told, the first output and not what has its number now; the "
         "number and the name are kept",
         {"out1", "out2", "other"},
         "02,00,ff",
         multiSz({"gone", "out1", "", "", "", "", "", ""}),
         savedWith,
         {0, 0, 0},
         {2, 0, 255},
         {"gone", "out1", ""},
         "These tracks' outputs are not there now; they play on 0: Output out1 until they are "
         "back: track 1 (set to gone)."},
        {"two names no longer there, and no output at all",
         {},
         "02,00,ff",
         names,
         savedWith,
         {-1, -1, -1},
         {2, 0, 255},
         {"out3", "out1", ""},
         "These tracks' outputs are not there now, and no other output is listed: track 1 (set "
         "to out3), track 2 (set to out1)."},
        {"names without the numbers they were saved with: the numbers rule",
         {"new", "out1", "out2", "out3"},
         "02,00,ff",
         names,
         "",
         {2, 0, 0},
         {2, 0, 255},
         {"out2", "new", ""}},
        {"an older file without names: named as shown",
         {"out1", "out2", "out3"},
         "02,00,ff",
         "",
         "",
         {2, 0, 0},
         {2, 0, 255},
         {"out3", "out1", ""}},
        {"seven names: not ours, passed over",
         {"out9", "out1", "out3"},
         "02,00,ff",
         multiSz({"out3", "out1", "", "", "", "", ""}),
         savedWith,
         {2, 0, 0},
         {2, 0, 255},
         {"out3", "out9", ""}},
        {"names of the wrong type: passed over",
         {"out9", "out1", "out3"},
         "02,00,ff",
         "hex:6f,75,74,33,00",
         savedWith,
         {2, 0, 0},
         {2, 0, 255},
         {"out3", "out9", ""}},
        {"saved numbers of the wrong size: the numbers rule",
         {"new", "out1", "out2", "out3"},
         "02,00,ff",
         names,
         "02,00,ff",
         {2, 0, 0},
         {2, 0, 255},
         {"out2", "new", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::freshSettings();
        // In place before the form, because the message about missing outputs comes while the form
        // starts.
        test::Dialogs dialogs;
        auto engine = std::make_unique<mm::FakeEngine>();
        // The label shown to the user and the id differ on purpose: the names in the file are ids
        // such as out3, while the message about the fallback shows the label, "Output out2".
        for (const std::string& id : c.ids)
            engine->devices.push_back({"Output " + id, id});
        mm::installEngine(std::move(engine));
        // An empty string in the table leaves the whole line out of the file, which is a different
        // case from a value that is present but empty.
        writeHive(kKey + "\"Outputs\"=hex:" + c.numbers + "\n" +
                  (c.stored.empty() ? "" : "\"OutputNames\"=" + c.stored + "\n") +
                  (c.namesFor.empty() ? "" : "\"OutputNamesFor\"=hex:" + c.namesFor + "\n"));
        {
            TForm1 form;
            form.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
            for (int k = 1; k <= 3; ++k)
                EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(), c.shown[k - 1]) << k;
            // One box is expected for all missing tracks together, and none where told is empty.
            // Comparing the whole list also catches a message that comes twice.
            EXPECT_EQ(dialogs.errors, c.told.isEmpty() ? QStringList() : QStringList{c.told})
                << dialogs.errors.join(QLatin1Char('|')).toStdString();
        }
        // The numbers are loaded first because LoadOutputNames takes them: a name counts only
        // beside the number it was saved with. A save that wrote new numbers but left the old ones
        // beside the names would show up here as empty names.
        TOutputAssignments numbers{};
        LoadOutputs(numbers);
        // Read back beside what was saved, as the next start reads them.
        TOutputNames saved{};
        LoadOutputNames(saved, numbers);
        EXPECT_EQ(numbers[0], c.savedNumbers[0]);
        EXPECT_EQ(numbers[1], c.savedNumbers[1]);
        EXPECT_EQ(numbers[2], c.savedNumbers[2]);
        // The outer parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ((Three{saved[0], saved[1], saved[2]}), c.savedNames);
    }
}

TEST_F(Store, OutputsEditedByHandWinOverTheNamesSavedBesideThem)
{
    // Saved on the outputs 3, 5, 2 (numbers 3, 5 and 2 of eight listed),
    // then every number edited to 6 in the file.
    auto engine = std::make_unique<mm::FakeEngine>();
    // Eight outputs make 3, 5, 2 and the later 6 all valid, so a track that ends up elsewhere was
    // moved by its name and not by a fallback.
    for (int n = 0; n < 8; ++n)
        engine->devices.push_back({"Output " + std::to_string(n), "out" + std::to_string(n)});
    mm::installEngine(std::move(engine));
    {
        TForm1 form;
        form.cbDev1->setItemIndex(3);
        form.cbDev2->setItemIndex(5);
        form.cbDev3->setItemIndex(2);
    }
    std::string text = readFile(test::hivePath());
    // The edit below relies on this line being there, so the test stops here if the first save
    // went wrong.
    ASSERT_NE(text.find("\"Outputs\"=hex:03,05,02,00,00,00,00,00\n"), std::string::npos) << text;
    const auto at = text.find("\"Outputs\"=hex:");
    // The closing quote in the search keeps it from matching the name values, and the replacement
    // stops before the line end. The names and their saved numbers stay as they were, so the new 6
    // agrees with none of them.
    text.replace(at, text.find('\n', at) - at, "\"Outputs\"=hex:06,06,06,06,06,06,06,06");
    std::ofstream(test::hivePath(), std::ios::binary | std::ios::trunc) << text;
    {
        TForm1 form;
        // The five tracks that were never set had been saved as 00, so they too have to follow the
        // edit.
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(), 6) << k;
    }
    text = readFile(test::hivePath());
    EXPECT_NE(text.find("\"Outputs\"=hex:06,06,06,06,06,06,06,06\n"), std::string::npos) << text;
}

TEST_F(Store, ARejectedValueIsShownAndReplacedAtExit)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    writeHive(kKey + "\"Outputs\"=\"not bytes\"\n");
    {
        TForm1 form;
        EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Invalid data type for 'Outputs'")});
        // After a refused value the selectors are filled but nothing is chosen, unlike a missing
        // file, which selects the first output. Each -1 becomes the ff that is looked for after
        // the exit.
        for (TComboBox* cb : *DeviceBoxList) {
            EXPECT_EQ(cb->count(), 3);
            EXPECT_EQ(cb->ItemIndex(), -1);
        }
    }
    EXPECT_NE(readFile(test::hivePath()).find("\"Outputs\"=hex:ff,ff,ff,ff,ff,ff,ff,ff"),
              std::string::npos);
    // It is written at every exit, changed or not, and other keys stay.
    writeHive("[HKEY_CURRENT_USER\\Software\\Mine]\n\"Keep\"=\"me\"\n\n" + kKey +
              "\"Outputs\"=hex:01\n");
    {
        // Nothing is touched while this form lives, yet the exit writes the value: the single byte
        // 01 comes back as eight.
        TForm1 form;
    }
    const std::string text = readFile(test::hivePath());
    EXPECT_NE(text.find("\"Keep\"=\"me\""), std::string::npos);
    EXPECT_NE(text.find("\"Outputs\"=hex:01,00,00,00,00,00,00,00"), std::string::npos);

    // A new file and folder are the user's alone.
    test::freshSettings();
    {
        TForm1 form;
    }
    // The mask leaves the ordinary permission bits, to be compared with 0600 for the file and 0700
    // for the folder.
    EXPECT_EQ(fs::status(test::hivePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(test::hivePath().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(Store, ACorruptFileIsSetAsideNotDestroyed)
{
    fs::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath(), std::ios::binary) << "this is not a hive at all\n\x01\x02";
    const std::string original = readFile(test::hivePath());
    TOutputAssignments got{};
    // A file that can't be parsed is no error for the caller: the load returns normally with eight
    // zeros.
    LoadOutputs(got);
    EXPECT_EQ(got, TOutputAssignments{});
    SaveOutputs({3, 3, 3, 3, 3, 3, 3, 3});
    const auto aside = setAside();
    // Exactly one copy, although both a load and a save ran. The assertion also guards the access
    // to the first element below.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), original);
    LoadOutputs(got);
    EXPECT_EQ(got, (TOutputAssignments{3, 3, 3, 3, 3, 3, 3, 3}));
}

TEST_F(Store, AnExitThatCannotSaveSaysSoInTheErrorBox)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    SaveOutputs({1, 1, 1, 1, 1, 1, 1, 1});
    const std::string before = readFile(test::hivePath());
    // On the heap, so that the test can choose the moment of the exit: the form has to start while
    // the disk works and be destroyed while it is full.
    auto form = std::make_unique<TForm1>();

    {
        FullDisk full;
        ASSERT_TRUE(full.active());
        // The destructor saves here and has to turn the failure into a message, since the test
        // goes on to look for it in the error box.
        form.reset();
    }
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Failed to set data for 'Outputs'")});
    // Unchanged bytes show that the failed save did not empty or shorten the old file on its way.
    EXPECT_EQ(readFile(test::hivePath()), before);
}

TEST_F(Store, AReadOnlySettingsFolderAtExitSaysSoAndKeepsTheFile)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    SaveOutputs({1, 1, 1, 1, 1, 1, 1, 1});
    const std::string before = readFile(test::hivePath());
    const fs::path folder = test::hivePath().parent_path();
    // The folder can still be listed and its files opened, but nothing can be created, renamed or
    // removed in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes permission checks, so the save would succeed and the test would mean nothing.
    // The permissions go back before the skip, or the folder would stay locked for later tests.
    if (::access(folder.c_str(), W_OK) == 0) {
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "running as root: a read-only folder is still writable";
    }
    {
        TForm1 form;
    }
    // Restored before the checks, so that a failing one still leaves a folder that can be cleaned
    // up.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Failed to set data for 'Outputs'")});
    EXPECT_EQ(readFile(test::hivePath()), before);
}

TEST_F(Store, TwoProcessesSavingAtOnceLoseNothingOfEachOther)
{
    // Puts the program's own key into the file before the race; the search at the end shows that
    // neither process dropped it.
    SaveOutputs({});
    constexpr int kRounds = 60;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each round reads the file, adds one value and writes it back. The names differ, child0 and
    // parent0 for example, so a round that worked from an outdated copy would erase a value of the
    // other process and lower the final count.
    auto loop = [](const char* name) {
        for (int i = 0; i < kRounds; ++i) {
            reg::HiveFile(test::hivePath()).update([&](reg::Hive& h) {
                reg::Value v{std::string(name) + std::to_string(i), reg::REG_BINARY, {1}, {}, {}};
                h.setValue(h.createKey("HKEY_CURRENT_USER\\Software\\Race"), v);
            });
        }
    };
    if (child == 0) {
        loop("child");
        // The child has to stop here without returning, or it would carry on with the rest of the
        // test and the test runner as a second copy of the parent.
        _exit(0);
    }
    loop("parent");
    int status = 0;
    // Waits until the child has done its last save; the file is only then ready to be counted.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    const reg::Hive hive = reg::HiveFile(test::hivePath()).read();
    const reg::Key* race = hive.findKey("HKEY_CURRENT_USER\\Software\\Race");
    ASSERT_NE(race, nullptr);
    // With 60 rounds on each side that makes 120 values.
    EXPECT_EQ(race->values.size(), 2u * kRounds);
    EXPECT_NE(hive.findKey("HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg"), nullptr);
    // Had one process seen a half-written file of the other, it would have been moved away as
    // corrupt.
    EXPECT_TRUE(setAside().empty());
}

namespace {

// Whatever stops a save, the caller gets this one message; the causes are not told apart.
const std::string kSaveFailed = "Failed to set data for 'Outputs'";

// Gives the message of a failed save, or an empty string when it succeeded. Another kind of
// exception is not caught and fails the test that called it.
std::string saveError(const TOutputAssignments& outputs)
{
    try {
        SaveOutputs(outputs);
    } catch (const ERegistryException& e) {
        return e.message();
    }
    return {};
}

// Holds the settings lock as another instance stuck in a save would.
class HeldLock {
public:
    // The folder is created first because open makes only the lock file. That file lies beside the
    // settings file, so taking the lock does not create the settings file itself.
    HeldLock()
    {
        fs::create_directories(test::hivePath().parent_path());
        // A flock belongs to the open file, not to the process. A save that opens the lock file
        // for itself is therefore shut out even though it runs in this same process.
        fd_ = ::open((test::hivePath().string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd_, LOCK_EX);
    }
    // Closing the descriptor releases the lock, as no other descriptor shares it.
    ~HeldLock() { ::close(fd_); }

private:
    int fd_ = -1;
};

} // namespace

TEST_F(Store, ASaveThatCannotBeDoneRaisesAndTouchesNothing)
{
    const fs::path file = test::hivePath();
    const fs::path folder = file.parent_path();
    const fs::path config = folder.parent_path();
    const bool root = ::geteuid() == 0;
    // The content that must survive. It is a valid settings file with another key in it, so a save
    // that got through would visibly change the outputs.
    const std::string kept =
        "REGEDIT4\n\n" + kKey + "\"Outputs\"=hex:01\n[HKEY_CURRENT_USER\\Other]\n\"Keep\"=\"me\"\n";
    // Takes the path as an argument because the same text is also put where a folder should be,
    // which lets one comparison at the end serve these cases.
    const auto put = [&](const fs::path& at) {
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << kept;
    };
    // What is in the way lasts as long as the guard it gives.
    using Guard = std::shared_ptr<void>;
    // A shared pointer to void can hold a guard of whatever type and still run the right
    // destructor; an empty one means that nothing has to be undone when the scope ends.
    const struct {
        const char* what;
        bool needsNonRoot;
        fs::path at; // what is in the way, left as it was; empty: no file appears
        std::function<Guard()> putInTheWay;
        bool again; // meanwhile a load works and another save fails the same way
    } cases[] = {
        {"the file cannot be read", true, file,
         [&] {
             put(file);
             fs::permissions(file, fs::perms::none);
             return Guard();
         },
         true},
        {"the settings folder is a file", false, folder,
         [&] {
             put(folder);
             return Guard();
         },
         true},
        {"the config folder is a file", false, config,
         [&] {
             put(config);
             return Guard();
         },
         true},
        {"the disk is full", false, file,
         [&] {
             put(file);
             auto full = std::make_shared<FullDisk>();
             EXPECT_TRUE(full->active());
             return Guard(full);
         },
         false},
        {"the lock is held beyond its bound, before any save made a file",
         false,
         {},
         [] { return Guard(std::make_shared<HeldLock>()); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsNonRoot && root)
            continue; // root reads any file
        test::freshSettings();
        // Removes the config folder as a whole, since two cases need a plain file in the place of
        // a folder.
        fs::remove_all(config);
        {
            const Guard inTheWay = c.putInTheWay();
            EXPECT_EQ(saveError({4, 4, 4, 4, 4, 4, 4, 4}), kSaveFailed);
            if (c.again) {
                TOutputAssignments got{};
                // A load gives way quietly where a save raises: starting without the stored
                // choices is acceptable, but writing over a file that could not be read would lose
                // what is in it.
                EXPECT_NO_THROW(LoadOutputs(got));
                EXPECT_EQ(saveError({4, 4, 4, 4, 4, 4, 4, 4}), kSaveFailed);
            }
        }
        // In the case of the held lock no settings file existed before, so a failed save must not
        // leave a new one.
        if (c.at.empty()) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            // The unreadable file needs its permissions back first, or readFile would return an
            // empty string and the comparison would fail for the wrong reason.
            fs::permissions(c.at, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(readFile(c.at), kept);
        }
        // The folder may be a plain file by now, or not be there at all, and the iterator would
        // throw on either.
        if (fs::is_directory(folder)) {
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos)
                    << e.path();
        }
        fs::remove_all(config);
    }

    // No home folder: nothing is read or written.
    EXPECT_FALSE(reg::HiveFile("").update([](reg::Hive&) {}));
}

TEST_F(Store, WhatIsNotASettingsFileIsSetAsideWithoutWaitingOrFillingMemory)
{
    const fs::path file = test::hivePath();
    // Each of these would trap a plain read: opening a FIFO waits for a writer, and the device
    // never reports an end. The third is one byte over what is read, which is the size limit plus
    // the room left for the program's own values.
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a file larger than any settings",
         [&] {
             writeHive(kKey + "\"Outputs\"=hex:01\n");
             fs::resize_file(file, reg::HiveFile::kMaxSize + reg::HiveFile::kRoomForOurValues + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::freshSettings();
        fs::create_directories(file.parent_path());
        c.make();
        TOutputAssignments got{};
        LoadOutputs(got);
        EXPECT_EQ(got, TOutputAssignments{});
        // Checked before the save, so it is the load that has to move the thing away.
        EXPECT_EQ(setAside().size(), 1u);
        SaveOutputs({2, 2, 2, 2, 2, 2, 2, 2});
        // The status is taken without following links. Had the save written through the old link,
        // the path would still be a link and fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        LoadOutputs(got);
        EXPECT_EQ(got, (TOutputAssignments{2, 2, 2, 2, 2, 2, 2, 2}));
    }
}

TEST_F(Store, AFileAtTheSizeLimitIsReadAndWrittenBackWhole)
{
    // Exactly as large as a settings file may be: a long comment of the
    // user's, another program's value, and two of our eight bytes. The exit
    // writes all eight, and the names, so the file grows past the limit.
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    // Ends in a semicolon, so the filler that follows is one long comment, and the tail begins
    // with the line end that closes it.
    const std::string head = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Other]\n;";
    const std::string tail = "\n\"Keep\"=\"me\"\n\n" + kKey + "\"Outputs\"=hex:02,01\n";
    // The filler is what head and tail leave of the limit, which makes the file exactly as long as
    // allowed; the assertion below confirms the sum.
    const std::string text =
        head + std::string(reg::HiveFile::kMaxSize - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), reg::HiveFile::kMaxSize);
    fs::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath(), std::ios::binary) << text;
    // The first run reads a file at the limit and leaves it larger. The second has to accept that
    // larger file, or the program would set aside what it wrote itself.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        {
            TForm1 form;
            EXPECT_EQ(form.cbDev1->ItemIndex(), 2);
            EXPECT_EQ(form.cbDev2->ItemIndex(), 1);
        }
        EXPECT_TRUE(setAside().empty());
        const std::string saved = readFile(test::hivePath());
        EXPECT_GT(saved.size(), reg::HiveFile::kMaxSize);
        EXPECT_NE(saved.find("\"Keep\"=\"me\""), std::string::npos);
        // The start of the filler stands for the user's long comment, which has to come through
        // the rewrite.
        EXPECT_NE(saved.find(";xxxxxxxx"), std::string::npos);
        EXPECT_NE(saved.find("\"Outputs\"=hex:02,01,00,00,00,00,00,00\n"), std::string::npos);
        EXPECT_NE(saved.find("\"OutputNames\"=hex(7):"), std::string::npos);
        // The next start finds it as another run would: a file of its own.
        fs::remove(test::hivePath());
        std::ofstream(test::hivePath(), std::ios::binary) << saved;
    }
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join(QLatin1Char('|')).toStdString();
}

namespace {

// What the program writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() : path_(test::scratch() / "stderr.txt")
    {
        // Text still buffered belongs to the old target, so it goes out before the descriptor
        // changes.
        std::fflush(stderr);
        // A second descriptor for the old target, kept so that stop can put it back.
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores standard error also when a failed assertion leaves the test early.
    ~StderrCapture() { stop(); }
    // Ends the capture and gives what was written. It may be called again: once saved_ is -1 the
    // descriptors are left alone and the file is just read anew, so the destructor does no harm
    // after an explicit call.
    std::string stop()
    {
        if (saved_ >= 0) {
            // Buffered text has to reach the file before the descriptor points elsewhere, or the
            // end of the capture would be missing.
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return readFile(path_);
    }

private:
    fs::path path_;
    int saved_ = -1;
};

// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(Store, ABadLineCostsOnlyItselfAndIsKeptAsItWas)
{
    // A real saved file: another program's key, a comment of the user's,
    // and the eight tracks on outputs 8, 7, ... 1 with their names.
    auto makeEngine = [] {
        // Built anew for each call, because installing an engine hands over its ownership.
        auto engine = std::make_unique<mm::FakeEngine>();
        for (int n = 1; n <= 8; ++n)
            engine->devices.push_back({"Output " + std::to_string(n), "out" + std::to_string(n)});
        mm::installEngine(std::move(engine));
    };
    makeEngine();
    writeHive("; my mixer's settings\n[HKEY_CURRENT_USER\\Software\\Other]\n"
              "\"Level\"=dword:0000000a\n\"Name\"=\"mixer\"\n\n" +
              kKey);
    {
        TForm1 form;
        // Track 1 gets index 7 and track 8 index 0. Eight different numbers make a shifted or
        // swapped track visible.
        for (int k = 1; k <= 8; ++k)
            (*DeviceBoxList)[k - 1]->setItemIndex(8 - k);
    }
    // Each case damages its own copy of this text, so the cases stay independent.
    const std::string saved = readFile(test::hivePath());
    ASSERT_NE(saved.find("\"Outputs\"=hex:07,06,05,04,03,02,01,00\n"), std::string::npos) << saved;
    const std::array<int, 8> all{7, 6, 5, 4, 3, 2, 1, 0};
    const std::array<int, 8> none{};

    // One damaged bit: the character at offset after the start of the found text has that bit
    // inverted. With offset 13 and bit 4, the a that ends dword:0000000a, 0x61, becomes q, 0x71,
    // which is no hex digit.
    struct Flip {
        std::string at; // the first place in the file that reads so
        std::size_t offset;
        int bit;
    };
    // Bit 1 turns the bracket that closes the key line into an underscore, so the line is no key
    // any more. Bit 6 turns a digit into a letter outside hex: 07 in the outputs reads 0w. In the
    // comment y becomes x, and the line remains a comment. Damage to lines of others leaves the
    // tracks as they were; damage to the program's own values or to the first line also leaves a
    // copy of the file aside.
    const struct {
        const char* what;
        std::vector<Flip> flips;
        std::array<int, 8> shown;
        bool keptAside; // the file as it was, beside the saved one
    } cases[] = {
        {"another program's number", {{"dword:0000000a", 13, 4}}, all, false},
        {"another program's key line: its values go with it", {{"\\Other]", 6, 1}}, all, false},
        {"a comment, and another program's number and key line",
         {{"; my mixer", 3, 0}, {"dword:0000000a", 13, 4}, {"\\Other]", 6, 1}},
         all,
         false},
        {"a byte of the names: the numbers rule, and the names are saved again",
         {{"\"OutputNames\"=hex(7):", 21, 6}},
         all,
         true},
        {"a byte of the outputs themselves: as a file that cannot be read",
         {{"\"Outputs\"=hex:07", 15, 6}},
         none,
         true},
        {"the first line: not a settings file at all", {{"REGEDIT4", 0, 0}}, none, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::freshSettings();
        test::Dialogs dialogs;
        makeEngine();
        std::string damaged = saved;
        std::vector<std::string> lines; // the damaged lines of others, as they read now
        for (const Flip& f : c.flips) {
            const auto at = damaged.find(f.at);
            ASSERT_NE(at, std::string::npos) << f.at;
            damaged[at + f.offset] = static_cast<char>(damaged[at + f.offset] ^ (1 << f.bit));
            // On the first line no line end comes before; the search then gives npos, and adding 1
            // wraps to 0, the start of the file.
            const auto begin = damaged.rfind('\n', at) + 1;
            lines.push_back(damaged.substr(begin, damaged.find('\n', at) - begin));
        }
        fs::create_directories(test::hivePath().parent_path());
        std::ofstream(test::hivePath(), std::ios::binary) << damaged;
        StderrCapture err;
        // The first run shows what the damage costs, the second that the file saved in between
        // reads cleanly, with the eight choices back.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            TForm1 form;
            for (int k = 1; k <= 8; ++k)
                EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(),
                          run == 1 ? c.shown[k - 1] : all[k - 1])
                    << k;
            // Chosen again after the check, so that the cases that lost their outputs also save 7
            // down to 0 and one expectation fits both kinds.
            if (run == 1)
                for (int k = 1; k <= 8; ++k)
                    (*DeviceBoxList)[k - 1]->setItemIndex(8 - k);
        }
        const std::string told = err.stop();
        EXPECT_TRUE(dialogs.errors.isEmpty())
            << dialogs.errors.join(QLatin1Char('|')).toStdString();
        const std::string now = readFile(test::hivePath());
        EXPECT_NE(now.find("\"Outputs\"=hex:07,06,05,04,03,02,01,00\n"), std::string::npos) << now;
        if (!c.keptAside) {
            // Every line that could not be read is there as it was, and was
            // named once on standard error, however often the file was read.
            for (const std::string& line : lines)
                EXPECT_NE(now.find("\n" + line + "\n"), std::string::npos) << line << "\n" << now;
            // A single report, even in the case with two unreadable lines and over both runs.
            EXPECT_EQ(count(told, "passed over"), 1u) << told;
            EXPECT_NE(now.find("\"Name\"=\"mixer\""), std::string::npos) << now;
            EXPECT_TRUE(setAside().empty());
        } else {
            const auto aside = setAside();
            ASSERT_EQ(aside.size(), 1u);
            // The copy holds the damaged bytes exactly. There is one, because the second run
            // starts from the good file that the first one saved.
            EXPECT_EQ(readFile(aside[0]), damaged);
        }
    }
}

TEST_F(Store, OtherFormatsCommentsAndKeysOfTheUserAreKept)
{
    // Builds little-endian UTF-16 with its byte-order mark by adding a zero byte after each
    // character. That is right for plain ASCII, which is what the body contains.
    auto utf16 = [](const std::string& text) {
        std::string out = "\xFF\xFE";
        for (char c : text) {
            out += c;
            out += '\0';
        }
        return out;
    };
    // Windows line ends and a comment in front of both a value and a key, to see whether comments
    // keep their place when the file is rewritten.
    const std::string body = "\r\n[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\r\n"
                             "; my studio's outputs\r\n"
                             "\"Outputs\"=hex:03,01\r\n"
                             "\r\n; another program\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
                             "\"Keep\"=\"me\"\r\n";
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"the registry editor's export today",
         utf16("Windows Registry Editor Version 5.00" + body)},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBFREGEDIT4" + body},
        {"plain REGEDIT4", "REGEDIT4" + body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::freshSettings();
        fs::create_directories(test::hivePath().parent_path());
        std::ofstream(test::hivePath(), std::ios::binary) << c.file;
        TOutputAssignments got{};
        LoadOutputs(got);
        EXPECT_EQ(got, (TOutputAssignments{3, 1, 0, 0, 0, 0, 0, 0}));
        SaveOutputs({5, 5, 5, 5, 5, 5, 5, 5});
        const std::string text = readFile(test::hivePath());
        // Searching backwards from position 0 can match only at the start. Whatever came in, the
        // file goes out as REGEDIT4 with plain line ends and no byte-order mark.
        EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u) << text;
        // The comment has to stay directly above its value while the value itself changes.
        EXPECT_NE(text.find("; my studio's outputs\n\"Outputs\"=hex:05,05,05,05,05,05,05,05\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(
            text.find("; another program\n[HKEY_CURRENT_USER\\Software\\Other]\n\"Keep\"=\"me\""),
            std::string::npos)
            << text;
        EXPECT_TRUE(setAside().empty());
    }
}

TEST_F(Store, ALinkedFileIsSavedWhereItPointsAndStaleTemporariesGo)
{
    const fs::path folder = test::hivePath().parent_path();
    const fs::path dotfiles = test::scratch("dotfiles");
    // The link's target lies outside the settings folder, so one left from an earlier run is
    // removed here.
    fs::remove(dotfiles / "user.reg");
    fs::create_directories(folder);
    {
        std::ofstream(dotfiles / "user.reg")
            << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Mine]\n\"A\"=\"b\"\n";
    }
    // A relative link counts from the folder that holds it, not from the working directory, so a
    // save that resolves it wrongly would write somewhere else.
    fs::create_symlink(fs::relative(dotfiles / "user.reg", folder), test::hivePath());
    for (const char* stale : {"user.reg.tmp-a1b2c3", "user.reg.tmp-zzzzzz"})
        std::ofstream(folder / stale) << "left by a killed save";
    // One leftover lies beside the link's target as well, since both folders have to be swept.
    std::ofstream(dotfiles / "user.reg.tmp-q9q9q9") << "left by a killed save";

    SaveOutputs({1, 2, 3, 4, 5, 6, 7, 8});

    // A save that renamed its new file over the link would leave a plain file here, and the real
    // one in the other folder would keep its old content.
    EXPECT_TRUE(fs::is_symlink(test::hivePath()));
    const std::string text = readFile(dotfiles / "user.reg");
    EXPECT_NE(text.find("\"A\"=\"b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Outputs\"=hex:01,02,03,04,05,06,07,08"), std::string::npos) << text;
    for (const fs::path& where : {folder, dotfiles})
        for (const auto& e : fs::directory_iterator(where))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Store, WithoutHomeTheHomeFolderComesFromThePasswordDatabase)
{
    // Both variables have to be set when the test starts, as they are copied into strings and put
    // back afterwards.
    const std::string xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string home = std::getenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Asked for while both variables are gone. They are restored before the first assertion, so
    // that a failure can't leave later tests without them.
    const fs::path path = reg::HiveFile::defaultPath();
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(path, fs::path(me->pw_dir) / ".config" / "tambrel" / "user.reg");
}

TEST_F(Store, AFileThatAnotherUserOwnsIsNeverReplaced)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    // What a sudo run leaves: the file is root's, the folder the user's.
    writeHive(kKey + "\"Outputs\"=hex:01\n[HKEY_CURRENT_USER\\Other]\n\"Keep\"=\"me\"\n");
    // With these permissions the second user can't even read the file.
    fs::permissions(test::hivePath(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string before = readFile(test::hivePath());
    const uid_t nobody = 65534;
    // Lets the second user pass through the folders of the source tree on the way to the settings.
    // Otherwise the save would fail because the path can't be reached, and the ownership of the
    // file would not be tested at all.
    for (fs::path p = test::hivePath().parent_path(); p != p.root_path(); p = p.parent_path())
        if (fs::is_directory(p) && p.string().find(TAMBREL_SOURCE_DIR) == 0)
            fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    // Whoever owns a folder may replace files in it, even those of others. The system would
    // therefore allow the replacement, and the refusal has to come from the save itself.
    ASSERT_EQ(::chown(test::hivePath().parent_path().c_str(), nobody, nobody), 0);

    // The switch of user can't be undone within a process, so a child makes it and the parent
    // remains root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, changing the group is not
        // permitted.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            _exit(3);
        // The exit status carries the result to the parent: 0 for the expected message, 1 for
        // another outcome, 3 when the switch of user failed.
        _exit(saveError({7, 7, 7, 7, 7, 7, 7, 7}) == kSaveFailed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The folder goes back to root before the checks, so that a failing one does not leave it with
    // the second user.
    ASSERT_TRUE(::chown(test::hivePath().parent_path().c_str(), 0, 0) == 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(test::hivePath()), before);
}

TEST_F(Store, ACorruptFileThatCannotBeSetAsideIsLeftAndNotSavedOver)
{
    fs::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath(), std::ios::binary) << "not a hive\n";
    const fs::path folder = test::hivePath().parent_path();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(folder.c_str(), W_OK) == 0) {
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "running as root: a read-only folder is still writable";
    }
    TOutputAssignments got{};
    // The load still returns without an exception although it can't move the corrupt file away.
    LoadOutputs(got);
    // Writing a new file would destroy the only copy of the old content, so the save has to fail
    // as long as that content can't be set aside.
    EXPECT_EQ(saveError({1, 1, 1, 1, 1, 1, 1, 1}), kSaveFailed);
    fs::permissions(folder, fs::perms::owner_all);
    // The permissions are back by now, so this reads what was left: the same bytes under the same
    // name, and no copy beside them.
    EXPECT_EQ(readFile(test::hivePath()), "not a hive\n");
    EXPECT_TRUE(setAside().empty());
}
