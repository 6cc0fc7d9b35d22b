// The stored output choices: the read table through the real file, the
// restore and save steps of the main window, and that no fault of the file
// loses the user's data.

#include "deck/Unit1.h"
#include "platform/registry/HiveFile.h"
#include "platform/widgets/Exceptions.h"
#include "settings/OutputStore.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kKey = "[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n";

void writeHive(const std::string& body)
{
    fs::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath(), std::ios::binary) << "REGEDIT4\n\n" << body;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old_;
        tiny.rlim_cur = 16;
        active_ = setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    ~FullDisk() { setrlimit(RLIMIT_FSIZE, &old_); }
    bool active() const { return active_; }

private:
    struct rlimit old_ {};
    bool active_ = false;
};

class Store : public ::testing::Test {
protected:
    void SetUp() override { test::freshSettings(); }
};

} // namespace

TEST_F(Store, ReadsWhatTheTableAcceptsAndRejectsTheRest)
{
    const std::string invalid = "Invalid data type for 'Outputs'";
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
            EXPECT_EQ(c.error, "");
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        if (c.error.empty()) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(Store, TheWindowRestoresEachTrackAndFallsBackToTheFirstOutput)
{
    test::installFakeEngine(3);
    writeHive(kKey + "\"Outputs\"=hex:02,03,ff,01\n");
    {
        TForm1 form;
        const int expected[8] = {2, 0, 0, 1, 0, 0, 0, 0};
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(), expected[k - 1]) << k;
        // The choices 2, 0, 1 and none, then output 0 on tracks 5 to 8.
        form.cbDev1->setItemIndex(2);
        form.cbDev2->setItemIndex(0);
        form.cbDev3->setItemIndex(1);
        form.cbDev4->setItemIndex(-1);
    }
    EXPECT_NE(readFile(test::hivePath()).find("\"Outputs\"=hex:02,00,01,ff,00,00,00,00\n"),
              std::string::npos)
        << readFile(test::hivePath());

    // With no outputs at all nothing is selected, and 255 is written.
    test::installFakeEngine(0);
    {
        TForm1 form;
        for (TComboBox* cb : *DeviceBoxList)
            EXPECT_EQ(cb->ItemIndex(), -1);
    }
    EXPECT_NE(readFile(test::hivePath()).find("hex:ff,ff,ff,ff,ff,ff,ff,ff"), std::string::npos);
}

TEST_F(Store, ARejectedValueIsShownAndReplacedAtExit)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    writeHive(kKey + "\"Outputs\"=\"not bytes\"\n");
    {
        TForm1 form;
        EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Invalid data type for 'Outputs'")});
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
    EXPECT_EQ(fs::status(test::hivePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(test::hivePath().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(Store, ACorruptFileIsSetAsideNotDestroyed)
{
    writeHive("this is not a hive at all\n\x01\x02");
    const std::string original = readFile(test::hivePath());
    TOutputAssignments got{};
    LoadOutputs(got);
    EXPECT_EQ(got, TOutputAssignments{});
    SaveOutputs({3, 3, 3, 3, 3, 3, 3, 3});
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), original);
    LoadOutputs(got);
    EXPECT_EQ(got, (TOutputAssignments{3, 3, 3, 3, 3, 3, 3, 3}));
}

TEST_F(Store, AFailedWriteRaisesAndLeavesTheOldFileWhole)
{
    SaveOutputs({1, 2, 3, 4, 5, 6, 7, 8});
    const std::string before = readFile(test::hivePath());

    std::string error;
    {
        FullDisk full;
        ASSERT_TRUE(full.active());
        try {
            SaveOutputs({9, 9, 9, 9, 9, 9, 9, 9});
        } catch (const ERegistryException& e) {
            error = e.message();
        }
    }

    EXPECT_EQ(error, "Failed to set data for 'Outputs'");
    EXPECT_EQ(readFile(test::hivePath()), before);
    for (const auto& e : fs::directory_iterator(test::hivePath().parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Store, AnExitThatCannotSaveSaysSoInTheErrorBox)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    SaveOutputs({1, 1, 1, 1, 1, 1, 1, 1});
    const std::string before = readFile(test::hivePath());
    auto form = std::make_unique<TForm1>();

    {
        FullDisk full;
        ASSERT_TRUE(full.active());
        form.reset();
    }
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Failed to set data for 'Outputs'")});
    EXPECT_EQ(readFile(test::hivePath()), before);
}

TEST_F(Store, AReadOnlySettingsFolderAtExitSaysSoAndKeepsTheFile)
{
    test::installFakeEngine(3);
    test::Dialogs dialogs;
    SaveOutputs({1, 1, 1, 1, 1, 1, 1, 1});
    const std::string before = readFile(test::hivePath());
    const fs::path folder = test::hivePath().parent_path();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(folder.c_str(), W_OK) == 0) {
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "running as root: a read-only folder is still writable";
    }
    {
        TForm1 form;
    }
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("Failed to set data for 'Outputs'")});
    EXPECT_EQ(readFile(test::hivePath()), before);
}

TEST_F(Store, TwoProcessesSavingAtOnceLoseNothingOfEachOther)
{
    SaveOutputs({});
    constexpr int kRounds = 60;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    auto loop = [](const char* name) {
        for (int i = 0; i < kRounds; ++i) {
            reg::HiveFile(test::hivePath()).update([&](reg::Hive& h) {
                reg::Value v{std::string(name) + std::to_string(i), reg::REG_BINARY, {1}};
                reg::Hive::setValue(h.createKey("HKEY_CURRENT_USER\\Software\\Race"), v);
            });
        }
    };
    if (child == 0) {
        loop("child");
        _exit(0);
    }
    loop("parent");
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    const reg::Hive hive = reg::HiveFile(test::hivePath()).read();
    const reg::Key* race = hive.findKey("HKEY_CURRENT_USER\\Software\\Race");
    ASSERT_NE(race, nullptr);
    EXPECT_EQ(race->values.size(), 2u * kRounds);
    EXPECT_NE(hive.findKey("HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg"), nullptr);
    EXPECT_TRUE(setAside().empty());
}
