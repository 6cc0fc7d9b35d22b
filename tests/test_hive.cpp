// The hive's text form: what the parser accepts and rejects, and what the
// writer produces.

#include "platform/registry/Hive.h"

#include <gtest/gtest.h>

using reg::Hive;
using reg::HiveParseError;

namespace {
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
} // namespace

TEST(Hive, ReadsTheRegistryEditorsSyntax)
{
    const std::string text = "REGEDIT4\r\n"
                             "; a comment\r\n"
                             "\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\r\n"
                             "\"Outputs\"=hex:02,00,01,FF,\\\r\n"
                             "  00,00,00,0a\r\n"
                             "\"Name\"=\"say \\\"hi\\\" C:\\\\dir\"\r\n"
                             "\"Count\"=dword:0000000A\r\n"
                             "\"Wide\"=hex(4):0a,00,00,00\r\n"
                             "\"Odd\"=hex(1234):01\r\n"
                             "@=\"default\"\r\n";
    const Hive hive = Hive::parse(text);
    const reg::Key* key = hive.findKey("hkey_current_user\\SOFTWARE\\brevane\\Tambrel\\DEFAULTCFG");
    ASSERT_NE(key, nullptr);
    const struct {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    } values[] = {
        {"outputs", reg::REG_BINARY, bytes({2, 0, 1, 0xff, 0, 0, 0, 10})},
        {"Name", reg::REG_SZ,
         [] {
             std::string s = "say \"hi\" C:\\dir";
             std::vector<std::uint8_t> v(s.begin(), s.end());
             v.push_back(0);
             return v;
         }()},
        {"Count", reg::REG_DWORD, bytes({10, 0, 0, 0})},
        {"Wide", reg::REG_DWORD, bytes({10, 0, 0, 0})},
        {"Odd", 0x1234, bytes({1})},
        {"", reg::REG_SZ, bytes({'d', 'e', 'f', 'a', 'u', 'l', 't', 0})},
    };
    for (const auto& v : values) {
        const reg::Value* found = Hive::findValue(*key, v.name);
        ASSERT_NE(found, nullptr) << v.name;
        EXPECT_EQ(found->type, v.type) << v.name;
        EXPECT_EQ(found->data, v.data) << v.name;
    }
    // The parents exist too, and the text survives a round trip.
    EXPECT_NE(hive.findKey("\\HKEY_CURRENT_USER\\Software"), nullptr);
    const Hive again = Hive::parse(hive.serialize());
    EXPECT_EQ(again.serialize(), hive.serialize());
}

TEST(Hive, WritesTheOutputsValueAsAPersonExpects)
{
    Hive hive;
    reg::Value v{"Outputs", reg::REG_BINARY, bytes({2, 0, 1, 0xff, 0, 0, 0, 0}), {}, {}};
    hive.setValue(hive.createKey("HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg"), v);
    const std::string text = hive.serialize();
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n"
                        "\"Outputs\"=hex:02,00,01,ff,00,00,00,00\n"),
              std::string::npos)
        << text;
    // Long values wrap and read back the same.
    reg::Value big{"Big", reg::REG_BINARY, std::vector<std::uint8_t>(100, 0xab), {}, {}};
    hive.setValue(hive.createKey("HKEY_CURRENT_USER\\X"), big);
    const Hive back = Hive::parse(hive.serialize());
    EXPECT_EQ(Hive::findValue(*back.findKey("HKEY_CURRENT_USER\\X"), "big")->data, big.data);
}

TEST(Hive, RejectsOnlyWhatIsNotAnExportAtAll)
{
    for (const char* text : {"", "\n\n", "REGEDIT5\n[K]\n", "[K]\n\"Outputs\"=hex:01\n"}) {
        try {
            Hive::parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const HiveParseError& e) {
            EXPECT_EQ(e.line(), 1) << text << " -> " << e.what();
        }
    }
}

TEST(Hive, PassesOverALineItCannotReadAndKeepsItAsItWas)
{
    // Each bad line sits between two good values; both are read, the bad
    // one is named, and it is written back where it was, as it was.
    const struct {
        std::string bad;
        const char* name; // the value it names, or none
    } cases[] = {
        {"\"Outputs\"=hex:1g", "Outputs"},
        {"\"Outputs\"=hex:123", "Outputs"},
        {"\"Outputs\"=\"open", "Outputs"},
        {"\"Outputs\"=dword:123456789", "Outputs"},
        {"\"Outputs\"=hex(zz):01", "Outputs"},
        {"\"Outputs\"=something", "Outputs"},
        {"@=hex:zz", ""},
        {"\"Outputs\"=hex:01,\\\n  0x,02", "Outputs"},
        {"\"Unnamed=hex:01", nullptr},
        {"junk \t", nullptr},
        {std::string("\"Nul\"=hex:0\0", 12), "Nul"},
    };
    for (const auto& c : cases) {
        const std::string& bad = c.bad;
        SCOPED_TRACE(bad);
        const std::string text =
            "REGEDIT4\n\n[K]\n\"Before\"=hex:01\n" + bad + "\n\"After\"=hex:02\n";
        const Hive hive = Hive::parse(text);
        const reg::Key* key = hive.findKey("K");
        ASSERT_NE(key, nullptr);
        ASSERT_NE(Hive::findValue(*key, "Before"), nullptr);
        ASSERT_NE(Hive::findValue(*key, "After"), nullptr);
        EXPECT_EQ(Hive::findValue(*key, "After")->data, bytes({2}));
        if (c.name) {
            EXPECT_EQ(Hive::findValue(*key, c.name), nullptr);
        }
        ASSERT_EQ(hive.passedOver().size(), 1u);
        EXPECT_EQ(hive.passedOver()[0].line, 5);
        EXPECT_EQ(hive.serialize(), text);
        // Set again, a value it named takes its place; the rest stays.
        if (c.name && *c.name) {
            Hive again = Hive::parse(text);
            EXPECT_FALSE(again.replacedDamaged());
            again.setValue(again.createKey("K"), {c.name, reg::REG_BINARY, bytes({9}), {}, {}});
            EXPECT_TRUE(again.replacedDamaged());
            EXPECT_EQ(again.serialize(), "REGEDIT4\n\n[K]\n\"Before\"=hex:01\n\"" +
                                             std::string(c.name) + "\"=hex:09\n\"After\"=hex:02\n");
        }
    }

    // A key line that cannot be read takes its values with it, as they
    // belong to no key that is known, and written back they stay below it;
    // what follows the next good one reads, and a list the file ends in
    // ends there.
    const std::string text =
        "REGEDIT4\n\n[L]\n[K\n\"A\"=hex:01\n\"B\"=hex:02\n\n[M]\n\"C\"=hex:03\n"
        "\"D\"=hex:01,\\\n";
    Hive hive = Hive::parse(text);
    EXPECT_EQ(hive.findKey("K"), nullptr);
    EXPECT_TRUE(hive.findKey("L")->values.size() == 3 &&
                Hive::findValue(*hive.findKey("L"), "A") == nullptr);
    ASSERT_NE(hive.findKey("M"), nullptr);
    EXPECT_NE(Hive::findValue(*hive.findKey("M"), "C"), nullptr);
    ASSERT_NE(Hive::findValue(*hive.findKey("M"), "D"), nullptr);
    EXPECT_EQ(Hive::findValue(*hive.findKey("M"), "D")->data, bytes({1}));
    ASSERT_EQ(hive.passedOver().size(), 3u);
    EXPECT_EQ(hive.passedOver()[0].line, 4);
    EXPECT_EQ(hive.passedOver()[0].why, "bad key line");
    hive.setValue(hive.createKey("L"), {"A", reg::REG_BINARY, bytes({7}), {}, {}});
    EXPECT_FALSE(hive.replacedDamaged());
    EXPECT_NE(hive.serialize().find("[L]\n[K\n\"A\"=hex:01\n\"B\"=hex:02\n\"A\"=hex:07\n"),
              std::string::npos)
        << hive.serialize();
    EXPECT_EQ(Hive::parse(hive.serialize()).serialize(), hive.serialize());
}

TEST(Hive, ReadsLargeFilesWhole)
{
    // Many keys, and one list continued over many lines.
    std::string text = "REGEDIT4\n";
    for (int i = 0; i < 8000; ++i)
        text += "\n[HKEY_CURRENT_USER\\Software\\Many\\K" + std::to_string(i) +
                "]\n\"V\"=hex:" + std::to_string(i % 100) + "\n";
    text += "\n[HKEY_CURRENT_USER\\Long]\n\"List\"=hex:01,\\\n";
    for (int i = 0; i < 40000; ++i)
        text += "  02,03,\\\n";
    text += "  04\n";
    const Hive hive = Hive::parse(text);
    const reg::Key* last = hive.findKey("HKEY_CURRENT_USER\\Software\\Many\\k7999");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Hive::findValue(*last, "v")->data, bytes({0x99}));
    const reg::Value* list = Hive::findValue(*hive.findKey("HKEY_CURRENT_USER\\Long"), "List");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->data.size(), 2u + 2 * 40000);
    EXPECT_EQ(list->data.front(), 1);
    EXPECT_EQ(list->data[40000], 3);
    EXPECT_EQ(list->data.back(), 4);
    EXPECT_EQ(Hive::parse(hive.serialize()).serialize(), hive.serialize());
}

TEST(Hive, ABackslashBeforeTrailingBlanksContinuesAListTheSameWayTwice)
{
    // A list's backslash followed by blanks goes on to the next line; a
    // comment that ends so is read (and so written back) the same way, so
    // what a save writes reads back as it was read.
    const std::string listed = "REGEDIT4\n\n[K]\n\"A\"=hex:01,\\  \r\n  02\n";
    const Hive hive = Hive::parse(listed);
    ASSERT_NE(Hive::findValue(*hive.findKey("K"), "A"), nullptr);
    EXPECT_EQ(Hive::findValue(*hive.findKey("K"), "A")->data, bytes({1, 2}));
    for (const std::string& text :
         {listed, std::string("REGEDIT4\n\n[K]\n;\"t\"=hex(1):41,00,\\\r \n 00\n@=\"x\"\n")}) {
        SCOPED_TRACE(text);
        const std::string once = Hive::parse(text).serialize();
        EXPECT_EQ(Hive::parse(once).serialize(), once);
    }
}
