#include "settings/OutputNames.h"

std::optional<TOutputNames> parseOutputNames(std::string_view bytes)
{
    // Each string ends at its NUL, and one more NUL ends the list; empty
    // strings are kept, since the count is known.
    if (bytes.empty() || bytes.back() != '\0')
        return std::nullopt;
    bytes.remove_suffix(1);
    TOutputNames names;
    for (std::string& name : names) {
        const auto end = bytes.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        name.assign(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    if (!bytes.empty())
        return std::nullopt;
    return names;
}

std::string formatOutputNames(const TOutputNames& names)
{
    std::string out;
    for (const std::string& name : names) {
        // A name cannot hold the separator; the server's names never do.
        out.append(name.substr(0, name.find('\0')));
        out.push_back('\0');
    }
    out.push_back('\0');
    return out;
}

TOutputNames namesStillHeld(const TOutputNames& names,
                            const std::optional<TNamedNumbers>& savedBeside,
                            const std::array<std::uint8_t, 8>& numbers)
{
    TOutputNames held;
    if (!savedBeside)
        return held;
    for (std::size_t k = 0; k < held.size(); ++k)
        if ((*savedBeside)[k] == numbers[k])
            held[k] = names[k];
    return held;
}
