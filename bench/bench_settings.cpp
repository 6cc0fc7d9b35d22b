// How long the stored choices take to load and save when the settings file
// is large, beside the time to read the same bytes from disk.

#include "BenchSupport.h"
#include "platform/registry/HiveFile.h"
#include "settings/OutputStore.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Times loading and saving the output choices against a plain read of the same file, and prints
// the medians of five rounds. The settings text comes in two shapes, one with thousands of
// unrelated keys and one with a single very long value, and both go through the same measuring
// function. That function writes to the default settings path, replacing what is there.
double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void measure(const char* what, const std::string& text)
{
    const fs::path file = reg::HiveFile::defaultPath();
    fs::create_directories(file.parent_path());
    std::vector<double> load, save, reference;
    for (int round = 0; round < 5; ++round) {
        // Each round starts from the same text, whatever the save before it left in the file. The
        // temporary stream closes at the end of the statement, so the bytes are written out before
        // the timed read.
        std::ofstream(file, std::ios::binary) << text;
        auto t = std::chrono::steady_clock::now();
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        reference.push_back(msSince(t));
        t = std::chrono::steady_clock::now();
        TOutputAssignments outputs{};
        LoadOutputs(outputs);
        load.push_back(msSince(t));
        t = std::chrono::steady_clock::now();
        SaveOutputs(outputs);
        save.push_back(msSince(t));
    }
    std::printf("%s (%zu KB)\n", what, text.size() / 1024);
    bench::row("load the stored choices", bench::median(load), bench::median(reference), "ms");
    bench::row("save them", bench::median(save), bench::median(reference), "ms");
}

} // namespace

int main()
{
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n"
                            "\"Outputs\"=hex:01,02\n";
    std::string keys = "REGEDIT4\n\n" + key;
    for (int i = 0; i < 8000; ++i)
        keys += "\n[HKEY_CURRENT_USER\\Software\\Many\\K" + std::to_string(i) + "]\n\"V\"=hex:01\n";
    measure("Settings with 8,000 other keys", keys);

    std::string list = "REGEDIT4\n\n" + key + "\"Long\"=hex:01,\\\n";
    for (int i = 0; i < 40000; ++i)
        list += "  02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n";
    // A line without a trailing backslash ends the value, which then holds 1 + 40,000 * 21 + 1 =
    // 840,002 bytes.
    list += "  04\n";
    measure("Settings with one value continued over 40,000 lines", list);
    return 0;
}
