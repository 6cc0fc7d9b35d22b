#pragma once
// The per-user hive on disk: one text file, replaced atomically under an
// advisory lock so that no writer loses another's keys.

#include "platform/registry/Hive.h"

#include <filesystem>
#include <functional>

namespace reg {

class HiveFile {
public:
    explicit HiveFile(std::filesystem::path path) : path_(std::move(path)) {}

    // ${XDG_CONFIG_HOME:-$HOME/.config}/tambrel/user.reg
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return path_; }

    // The hive as it is now; a missing file is an empty hive. A file that
    // cannot be parsed is set aside and reads as empty.
    Hive read() const;

    // Re-reads the file under the lock, applies `change` and writes the
    // result. False when it could not be written; the old file is then whole.
    bool update(const std::function<void(Hive&)>& change) const;

private:
    std::filesystem::path path_;
};

} // namespace reg
