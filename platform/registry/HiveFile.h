#pragma once
// The per-user hive on disk: one text file, replaced atomically under an
// advisory lock so that no writer loses another's keys.

#include "platform/registry/Hive.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace reg {

class HiveFile {
public:
    explicit HiveFile(std::filesystem::path path) : path_(std::move(path)) {}

    // ${XDG_CONFIG_HOME:-$HOME/.config}/tambrel/user.reg, with the home
    // folder from the password database when HOME is unset. Empty when
    // there is no home folder at all: nothing is then read or saved.
    static std::filesystem::path defaultPath();

    // Larger settings files are not ours; they are set aside unread. A save
    // writes our values into a file that may have been at the limit, so a
    // file is read with room for them beyond it; and a file this program
    // wrote itself is read back whatever its size.
    static constexpr std::uintmax_t kMaxSize = 16u << 20;
    static constexpr std::uintmax_t kRoomForOurValues = 64u << 10;

    const std::filesystem::path& path() const { return path_; }

    // The hive as it is now; a missing file is an empty hive. A file that is
    // not a regular file, is too large or cannot be parsed is set aside and
    // reads as empty. Nothing when the file is there but cannot be read (or
    // set aside): it is then never written over.
    std::optional<Hive> load() const;
    // load(), with an empty hive where that gives nothing.
    Hive read() const;

    // Re-reads the file under the lock, applies `change` and writes the
    // result where a symbolic link points. Nothing when it could not be
    // written; the old file is then whole. Else the hive as written.
    std::optional<Hive> update(const std::function<void(Hive&)>& change) const;

private:
    std::filesystem::path path_;
};

} // namespace reg
