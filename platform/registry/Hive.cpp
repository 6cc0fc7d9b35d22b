/*
 * Reads the text form of a registry into keys and values and writes it back, keeping comments and
 * the lines it could not read. Hive::parse turns the bytes into UTF-8, joins continued hex lists
 * into logical lines, and then builds keys and values; serialize goes the other way. keys_ holds
 * the keys in the order they were made and byPath_ maps a lowercased path to an index in it, so
 * the two must grow together. An unreadable line is reported in passedOver_ and kept word for
 * word, in leading_ or as a damaged value, while a missing header throws. Lookups skip damaged
 * values, and setValue may put a new value in the place of one.
 */
#include "platform/registry/Hive.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace reg {
namespace {

// The unsigned char matters: std::tolower is undefined for negative values, which the bytes of
// non-ASCII UTF-8 are where char is signed. The length never changes, so offsets found in the
// result also hold in the original.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    // Nothing but blanks: without this return, substr would be called with npos and throw.
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Brings the spellings of one path together, so that \Software\\App and Software\App are the same
// key. A path of separators alone becomes empty.
std::string normalisedPath(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue; // drop leading and doubled separators
        out += c;
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Reads a quoted string at s[pos] (which is '"'), with \\ and \" escapes.
std::string quoted(const std::string& s, std::size_t& pos, int line)
{
    std::string out;
    // Steps over the opening quote. On return `pos` is just past the closing one, where the caller
    // reads on.
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"')
            return out;
        // Whatever follows a backslash is taken as it stands, so \n gives the letter n. A
        // backslash that ends the text leads to the error below.
        if (c == '\\') {
            if (pos >= s.size())
                break;
            out += s[pos++];
        } else {
            out += c;
        }
    }
    throw HiveParseError(line, "unterminated string");
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads bytes of one or two digits between commas: "1, ff" gives 1 and 255. Empty text gives no
// bytes, which is a valid empty value; an empty item between two commas is an error.
std::vector<std::uint8_t> hexBytes(const std::string& text, int line)
{
    std::vector<std::uint8_t> out;
    std::string item;
    std::stringstream in(text);
    while (std::getline(in, item, ',')) {
        item = trimmed(item);
        if (item.empty() && in.eof() && !out.empty())
            break; // a trailing comma
        if (item.size() < 1 || item.size() > 2)
            throw HiveParseError(line, "bad byte '" + item + "'");
        int v = 0;
        for (char c : item) {
            const int d = hexDigit(c);
            if (d < 0)
                throw HiveParseError(line, "bad byte '" + item + "'");
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Expects a trimmed line that begins with '@' or a quote, as parse has checked. '@' leaves the
// name empty, and serialize writes an empty name as '@' again.
Value parseValue(const std::string& line, int lineNo)
{
    Value v;
    std::size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        v.name = quoted(line, pos, lineNo);
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        throw HiveParseError(lineNo, "expected '=' after the value name");
    const std::string data = trimmed(line.substr(pos + 1));
    if (!data.empty() && data[0] == '"') {
        std::size_t p = 0;
        const std::string text = quoted(data, p, lineNo);
        // Anything after the closing quote makes the line unreadable, so parse keeps it whole and
        // loses nothing of it.
        if (!trimmed(data.substr(p)).empty())
            throw HiveParseError(lineNo, "text after the string");
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        // The closing zero is part of the data; plainString looks for it before writing the value
        // in quotes.
        v.data.push_back(0);
        return v;
    }
    // Only the prefixes and the type digits are read from the lowercase copy; the rest is cut from
    // `data` at the same offsets.
    const std::string low = lower(data);
    if (low.rfind("dword:", 0) == 0) {
        const std::string digits = trimmed(data.substr(6));
        // Eight hex digits fill 32 bits, so the sum below cannot overflow.
        if (digits.empty() || digits.size() > 8)
            throw HiveParseError(lineNo, "bad dword");
        std::uint32_t n = 0;
        for (char c : digits) {
            const int d = hexDigit(c);
            if (d < 0)
                throw HiveParseError(lineNo, "bad dword");
            n = n * 16 + static_cast<std::uint32_t>(d);
        }
        v.type = REG_DWORD;
        // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; ++i)
            v.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        return v;
    }
    if (low.rfind("hex:", 0) == 0) {
        v.type = REG_BINARY;
        v.data = hexBytes(data.substr(4), lineNo);
        return v;
    }
    if (low.rfind("hex(", 0) == 0) {
        const auto close = low.find("):");
        // The type's digits lie from index 4 up to `close`, so 4 means there are none and more
        // than 12 means over eight. For "hex(2):" close is 5, the type is 2 and the bytes start at
        // 7.
        if (close == std::string::npos || close == 4 || close > 12)
            throw HiveParseError(lineNo, "bad value type");
        std::uint32_t type = 0;
        for (std::size_t i = 4; i < close; ++i) {
            const int d = hexDigit(low[i]);
            if (d < 0)
                throw HiveParseError(lineNo, "bad value type");
            type = type * 16 + static_cast<std::uint32_t>(d);
        }
        v.type = type;
        v.data = hexBytes(data.substr(close + 2), lineNo);
        return v;
    }
    // An empty right-hand side ends here, as does the "-" that asks for a value's deletion; parse
    // keeps such a line as damaged.
    throw HiveParseError(lineNo, "unknown kind of value");
}

// The inverse of quoted: only the backslash and the quote get a backslash.
std::string escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string hexList(const std::string& prefix, const std::vector<std::uint8_t>& data)
{
    // Wrapped as the registry editor wraps it, near 80 columns.
    std::string out = prefix;
    std::size_t column = out.size();
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        column += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            // Breaks come only after a comma with more bytes to follow, so the last line never
            // ends in a backslash and draws in the line below it. The two blanks are trimmed again
            // by parse.
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

// The registry editor exports in UTF-16LE with a byte-order mark; other
// editors add a UTF-8 one. Both read as plain UTF-8 text.
std::string asUtf8(const std::string& raw)
{
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return raw.substr(3);
    // Without the FF FE mark the bytes are taken to be UTF-8 already.
    if (raw.size() < 2 || raw[0] != '\xFF' || raw[1] != '\xFE')
        return raw;
    std::string out;
    out.reserve(raw.size() / 2);
    // Low byte first. The casts keep bytes from 80 up from being widened as negative numbers.
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i]) |
                                          static_cast<unsigned char>(raw[i + 1]) << 8);
    };
    // Starts past the mark; an odd byte at the end is dropped.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
        std::uint32_t c = unit(i);
        // Two surrogates make one character: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex.
        // One without its partner is passed on by itself.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        tambrel::appendUtf8(out, c);
    }
    return out;
}

// Whether a value can be written in quotes: a single zero, at the end, and no line break, which
// would split the line in the file. Other data is written as hex and keeps its exact bytes.
bool plainString(const Value& v)
{
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0)
        return false;
    return std::none_of(v.data.begin(), v.data.end() - 1,
                        [](std::uint8_t c) { return c == 0 || c == '\n' || c == '\r'; });
}

} // namespace

// Folds case byte by byte as `lower` does, but without making copies.
bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Hive Hive::parse(const std::string& input)
{
    const std::string text = asUtf8(input);
    Hive hive;
    // One logical line: a hex list continued over several lines is joined,
    // by appending so a long one stays linear; `raw` keeps the lines as
    // they were, for one that cannot be read.
    struct Line {
        // The number of the first physical line, also for a joined list.
        int no;
        std::string text;
        std::vector<std::string> raw;
    };
    std::vector<Line> lines;
    {
        std::size_t at = 0;
        int no = 0;
        Line pending;
        bool continuing = false;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            ++no;
            // Every carriage return at the end goes, so a line kept as it was
            // reads the same when written back.
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A continuation line is trimmed before it is joined, so its indent does not end up
            // among the bytes. A blank line has no backslash and therefore ends the list.
            if (continuing) {
                pending.raw.push_back(line);
                std::string piece = trimmed(line);
                const bool more = !piece.empty() && piece.back() == '\\';
                if (more)
                    piece.pop_back();
                pending.text += piece;
                if (more)
                    continue;
                lines.push_back(std::move(pending));
                pending = {};
                continuing = false;
                continue;
            }
            // Whether it goes on is read past trailing blanks, as every
            // line is read: a line kept as it was (a comment) is written
            // back trimmed, and must not go on then where it did not before.
            std::string ended = line;
            while (!ended.empty() &&
                   (ended.back() == ' ' || ended.back() == '\t' || ended.back() == '\r'))
                ended.pop_back();
            // Only a line with both '=' and "hex" can go on, so a key line or an ordinary comment
            // ending in a backslash does not swallow the line below.
            if (!ended.empty() && ended.back() == '\\' && line.find('=') != std::string::npos &&
                lower(line).find("hex") != std::string::npos) {
                ended.pop_back();
                pending = Line{no, std::move(ended), {line}};
                continuing = true;
                continue;
            }
            lines.push_back(Line{no, line, {line}});
        }
        // A list the file ends in ends there. Kept as it was, it is ended by
        // a blank line, so that what a save writes below it stays apart.
        if (continuing) {
            pending.raw.emplace_back();
            lines.push_back(std::move(pending));
        }
    }

    bool header = false;
    // Points into keys_, which createKey may move as it grows, so this is set afresh at each key
    // line.
    Key* current = nullptr;
    bool keyLost = false;              // the values below a key line that could not be read
    std::vector<std::string> comments; // waiting for the key or value below them
    // Hands the waiting comments over and empties the list, so each is attached once.
    auto take = [&](std::vector<std::string>& into) {
        into.insert(into.end(), std::make_move_iterator(comments.begin()),
                    std::make_move_iterator(comments.end()));
        comments.clear();
    };
    // A line kept where it was: below the last key line read, after its
    // values so far, or below the header before any key. So written back it
    // stays below what it was below, and the values of a key line that
    // could not be read never become those of another key.
    std::size_t lastKey = std::string::npos;
    auto passOver = [&](Line& l, const std::string& why) {
        // The first line is copied for the report before l.raw is moved from below.
        hive.passedOver_.push_back({l.no, l.raw.front(), why});
        if (lastKey == std::string::npos) {
            take(hive.leading_);
            hive.leading_.insert(hive.leading_.end(), std::make_move_iterator(l.raw.begin()),
                                 std::make_move_iterator(l.raw.end()));
            return;
        }
        Value v;
        // Marks an entry whose name is unknown, so that setValue never picks it to be replaced.
        v.anonymous = true;
        v.damaged = std::move(l.raw);
        take(v.comments);
        hive.keys_[lastKey].values.push_back(std::move(v));
    };
    for (Line& l : lines) {
        const std::string line = trimmed(l.text);
        if (line.empty())
            continue;
        // A comment above the header waits here as well, and so is written below the header later.
        if (line[0] == ';') {
            comments.push_back(line);
            continue;
        }
        if (!header) {
            // Either header is accepted, but serialize always writes REGEDIT4.
            if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00")
                throw HiveParseError(l.no, "the file does not start with REGEDIT4");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            // A key named nothing, or one to delete ("[-...]"), is none of ours.
            const std::string path =
                line.size() >= 3 ? normalisedPath(line.substr(1, line.size() - 2)) : std::string();
            if (line.back() != ']' || path.empty() || path[0] == '-') {
                passOver(l, "bad key line");
                current = nullptr;
                keyLost = true;
                continue;
            }
            // A path seen before gives back the same key, so two sections with one path are merged
            // into the first.
            current = &hive.createKey(line.substr(1, line.size() - 2));
            keyLost = false;
            // Kept as an index, because a pointer would not outlive the growth of keys_.
            lastKey = static_cast<std::size_t>(current - hive.keys_.data());
            take(current->comments);
            continue;
        }
        if (line[0] != '"' && line[0] != '@') {
            passOver(l, "unrecognised line");
            continue;
        }
        if (!current) {
            passOver(l, keyLost ? "a value of a key line that could not be read"
                                : "a value before any key");
            continue;
        }
        std::string why;
        try {
            // Comments are taken only after parseValue has succeeded; if it throws, they are still
            // waiting for the damaged entry made below.
            Value v = parseValue(line, l.no);
            take(v.comments);
            // A name given twice keeps its first place and spelling but takes the later data.
            putValue(*current, std::move(v));
            continue;
        } catch (const HiveParseError& e) {
            why = e.what();
            // The text up to the first ": " is cut off, as the report has a field of its own for
            // the line number.
            why.erase(0, why.find(": ") + 2);
        }
        // A value that cannot be read, but whose name can, stays in its key,
        // so that setting the value replaces it.
        Value v;
        bool named = line[0] == '@';
        if (!named) {
            // Reads the name once more by itself, since the value built in the first attempt is
            // gone. "A"=oops still has a name; a name with no closing quote has none and goes to
            // passOver.
            try {
                std::size_t pos = 0;
                v.name = quoted(line, pos, l.no);
                named = true;
            } catch (const HiveParseError&) {
            }
        }
        if (!named) {
            passOver(l, why);
            continue;
        }
        hive.passedOver_.push_back({l.no, l.raw.front(), why});
        v.damaged = std::move(l.raw);
        take(v.comments);
        // Appended without putValue, so that it cannot displace a readable value of the same name.
        current->values.push_back(std::move(v));
    }
    // Reached by an empty file or one with comments alone.
    if (!header)
        throw HiveParseError(1, "the file does not start with REGEDIT4");
    hive.trailing_ = std::move(comments);
    return hive;
}

std::string Hive::serialize() const
{
    std::string out = "REGEDIT4\n";
    for (const std::string& line : leading_)
        out += line + "\n";
    char buf[32];
    for (const Key& key : keys_) {
        out += "\n";
        for (const std::string& c : key.comments)
            out += c + "\n";
        out += "[" + key.path + "]\n";
        for (const Value& v : key.values) {
            for (const std::string& c : v.comments)
                out += c + "\n";
            // The lines go out as they were read, and nothing is built from the entry's type or
            // data.
            if (!v.damaged.empty()) {
                for (const std::string& line : v.damaged)
                    out += line + "\n";
                continue;
            }
            std::string line = v.name.empty() ? "@=" : "\"" + escaped(v.name) + "\"=";
            // The order decides the form: quotes where the text allows it, dword only for exactly
            // four bytes. A REG_DWORD of another length falls through to the hex form with its
            // type number, so its bytes survive.
            if (plainString(v)) {
                line += "\"" + escaped(std::string(v.data.begin(), v.data.end() - 1)) + "\"";
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                // The top byte is cast before it is shifted, because shifting it as an int could
                // run into the sign bit. Bytes 02 01 00 00 give 00000102.
                const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                        (static_cast<std::uint32_t>(v.data[3]) << 24);
                std::snprintf(buf, sizeof buf, "dword:%08x", n);
                line += buf;
            } else if (v.type == REG_BINARY) {
                line = hexList(line + "hex:", v.data);
            } else {
                std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
                line = hexList(line + buf, v.data);
            }
            out += line + "\n";
        }
    }
    if (!trailing_.empty())
        out += "\n";
    for (const std::string& c : trailing_)
        out += c + "\n";
    return out;
}

// The pointer is good until createKey next adds a key.
const Key* Hive::findKey(const std::string& path) const
{
    const auto it = byPath_.find(lower(normalisedPath(path)));
    return it == byPath_.end() ? nullptr : &keys_[it->second];
}

// Finds or makes a key along with its missing parents, parents first: Software\App\Recent adds
// Software, then Software\App, then the whole path. A part that exists keeps its spelling. The
// reference holds until a later call adds a key.
Key& Hive::createKey(const std::string& path)
{
    const std::string p = normalisedPath(path);
    const std::string low = lower(p);
    std::size_t from = 0;
    for (;;) {
        const auto sep = p.find('\\', from);
        const std::string prefix = low.substr(0, sep);
        // keys_.size() is the index the new key is about to get, so the push_back must follow
        // before anything else is added.
        auto [it, added] = byPath_.try_emplace(prefix, keys_.size());
        if (added)
            keys_.push_back(Key{p.substr(0, sep), {}, {}});
        if (sep == std::string::npos)
            return keys_[it->second];
        from = sep + 1;
    }
}

const Value* Hive::findValue(const Key& key, const std::string& name)
{
    for (const Value& v : key.values)
        if (v.damaged.empty() && sameName(v.name, name))
            return &v;
    return nullptr;
}

namespace {

// Puts `value` in the place of `v`, keeping the spelling and the comments
// already in the file.
void replace(Value& v, Value value)
{
    value.name = v.name;
    // New comments win over old ones. The old ones are moved out here, before the assignment
    // overwrites them.
    if (value.comments.empty())
        value.comments = std::move(v.comments);
    v = std::move(value);
}

} // namespace

void Hive::putValue(Key& key, Value value)
{
    // Damaged entries are skipped, so while parsing, a readable value is stored beside an
    // unreadable one of the same name.
    for (Value& v : key.values) {
        if (v.damaged.empty() && sameName(v.name, value.name)) {
            replace(v, std::move(value));
            return;
        }
    }
    key.values.push_back(std::move(value));
}

void Hive::setValue(Key& key, Value value)
{
    // A readable value of this name goes first, and a damaged namesake then stays as it is. Only
    // without one does the first damaged entry of that name give up its place.
    if (findValue(key, value.name)) {
        putValue(key, std::move(value));
        return;
    }
    for (Value& v : key.values) {
        if (!v.damaged.empty() && !v.anonymous && sameName(v.name, value.name)) {
            replace(v, std::move(value));
            // Records that the text of a line that could not be read has been given up for a new
            // value.
            replacedDamaged_ = true;
            return;
        }
    }
    key.values.push_back(std::move(value));
}

} // namespace reg
