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
    reg::Value v{"Outputs", reg::REG_BINARY, bytes({2, 0, 1, 0xff, 0, 0, 0, 0}), {}};
    Hive::setValue(hive.createKey("HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg"), v);
    const std::string text = hive.serialize();
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n"
                        "\"Outputs\"=hex:02,00,01,ff,00,00,00,00\n"),
              std::string::npos)
        << text;
    // Long values wrap and read back the same.
    reg::Value big{"Big", reg::REG_BINARY, std::vector<std::uint8_t>(100, 0xab), {}};
    Hive::setValue(hive.createKey("HKEY_CURRENT_USER\\X"), big);
    const Hive back = Hive::parse(hive.serialize());
    EXPECT_EQ(Hive::findValue(*back.findKey("HKEY_CURRENT_USER\\X"), "big")->data, big.data);
}

TEST(Hive, RejectsWhatItCannotRead)
{
    const struct {
        const char* text;
        int line;
    } cases[] = {
        {"", 1},
        {"REGEDIT4\n\"Outputs\"=hex:01\n", 2},
        {"REGEDIT4\n[K]\n\"Outputs\"=hex:1g\n", 3},
        {"REGEDIT4\n[K]\n\"Outputs\"=hex:123\n", 3},
        {"REGEDIT4\n[K]\n\"Outputs\"=\"open\n", 3},
        {"REGEDIT4\n[K]\n\"Outputs\"=dword:123456789\n", 3},
        {"REGEDIT4\n[K]\n\"Outputs\"=hex(zz):01\n", 3},
        {"REGEDIT4\n[K]\n\"Outputs\"=something\n", 3},
        {"REGEDIT4\n[K\n", 2},
        {"REGEDIT4\n[-K]\n", 2},
        {"REGEDIT4\n[K]\n\"Outputs\"=hex:01,\\\n", 3},
        {"REGEDIT4\n[K]\njunk\n", 3},
    };
    for (const auto& c : cases) {
        try {
            Hive::parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const HiveParseError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
        }
    }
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
