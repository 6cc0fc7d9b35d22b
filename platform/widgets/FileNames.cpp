/*
 * Turns the bytes of a file name into a QString and back without losing any byte. Decoding takes
 * one well-formed character at a time and escapes a byte that starts none; encoding recognises
 * those escapes by their range, so the two functions must agree on it.
 */
#include "platform/widgets/FileNames.h"

#include "platform/Utf8.h"

namespace {

// The length of the well-formed UTF-8 character at `at`, 0 for none.
std::size_t characterAt(std::string_view s, std::size_t at, char32_t& c)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, c = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, c = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, c = lead & 0x07, least = 0x10000;
    else
        return 0;
    // A character cut off by the end of the name counts as malformed, and this test keeps the loop
    // below inside the view.
    if (at + length > s.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms and encoded surrogates are refused. ED B2 80 would otherwise decode to
    // U+DC80, which is also the escape for a lone byte 80, and the way back could not tell them
    // apart.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString fileNameFromBytes(std::string_view bytes)
{
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c = 0;
        const std::size_t length = characterAt(bytes, at, c);
        if (length == 0) {
            out += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[at])));
            ++at;
            continue;
        }
        if (c >= 0x10000) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(static_cast<char16_t>(c));
        }
        at += length;
    }
    return out;
}

std::string bytesOfFileName(const QString& name)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(name.size()));
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // Pairs are tested before escapes because the low half of a real pair can lie in the
        // escape range: U+1F480 is D83D DC80.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            tambrel::appendUtf8(out, QChar::surrogateToUcs4(u, name[++i].unicode()));
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00); // a byte that was not UTF-8
        } else if (QChar::isSurrogate(u)) {
            tambrel::appendUtf8(out, QChar::ReplacementCharacter);
        } else {
            tambrel::appendUtf8(out, u);
        }
    }
    return out;
}
