#pragma once
// The per-user hive in memory, and its text form: the registry editor's
// REGEDIT4 export syntax.

#include "platform/WinTypes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace reg {

// The value types are the face's (WinTypes.h).
using ::REG_BINARY;
using ::REG_DWORD;
using ::REG_EXPAND_SZ;
using ::REG_MULTI_SZ;
using ::REG_NONE;
using ::REG_QWORD;
using ::REG_SZ;

struct Value {
    std::string name; // empty for the default value "@"
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    std::vector<std::string> comments; // the user's ";" lines just above it
    // A line naming this value that could not be read: it is not there to
    // the program, and is written back as it was, unless the value is set.
    std::vector<std::string> damaged;
    bool anonymous = false; // a damaged line whose name cannot be read, or of no known key
};

// A line the parser passed over, and why.
struct PassedOver {
    int line;
    std::string text; // as it reads in the file (the first line of a continued one)
    std::string why;
};

struct Key {
    std::string path; // from the hive's root, e.g. "HKEY_CURRENT_USER\Software\..."
    std::vector<Value> values;
    std::vector<std::string> comments; // the user's ";" lines just above it
};

class HiveParseError : public std::runtime_error {
public:
    HiveParseError(int line, const std::string& what)
        : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line)
    {
    }
    int line() const { return line_; }

private:
    int line_;
};

// Key paths and value names compare case-insensitively, as in the registry.
bool sameName(const std::string& a, const std::string& b);

class Hive {
public:
    // Takes REGEDIT4 and the newer export (UTF-16LE or UTF-8, with or
    // without a byte-order mark). As the registry's own import does, it
    // reads every value that parses and passes over the lines that do not,
    // keeping them to be written back as they were; throws HiveParseError
    // only for a text that is not an export at all. Linear in the text.
    static Hive parse(const std::string& text);
    // Always REGEDIT4, in UTF-8; comments stay where they were.
    std::string serialize() const;

    const Key* findKey(const std::string& path) const;
    // Creates every missing key on the path.
    Key& createKey(const std::string& path);
    static const Value* findValue(const Key& key, const std::string& name);
    // Replaces a value of that name, or a damaged line that named it, in
    // its place; else appends it.
    void setValue(Key& key, Value value);

    const std::vector<Key>& keys() const { return keys_; }
    // The lines parse() passed over, in file order.
    const std::vector<PassedOver>& passedOver() const { return passedOver_; }
    // Whether setValue() has written over a line that could not be read:
    // the file as it was is then worth keeping.
    bool replacedDamaged() const { return replacedDamaged_; }

private:
    static void putValue(Key& key, Value value);

    std::vector<Key> keys_;                               // in file order
    std::unordered_map<std::string, std::size_t> byPath_; // lower-cased path -> index in keys_
    std::vector<std::string> leading_;                    // lines passed over before the first key
    std::vector<std::string> trailing_;                   // comments after the last value
    std::vector<PassedOver> passedOver_;
    bool replacedDamaged_ = false;
};

} // namespace reg
