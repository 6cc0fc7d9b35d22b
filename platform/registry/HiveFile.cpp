#include "platform/registry/HiveFile.h"

#include "platform/registry/RegistryLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace reg {
namespace fs = std::filesystem;
namespace {

class FileLock {
public:
    explicit FileLock(const fs::path& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        // Another instance holds it only for one write; a bound keeps a
        // stuck holder from hanging us.
        for (int i = 0; i < 500; ++i) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

std::string stamp()
{
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

// Keeps an unusable file beside the new one, under a name that says what
// it is and when it was set aside. False when it could not be moved: it is
// then left where it is, and nothing may be written over it.
bool setAside(const fs::path& path, const std::string& why)
{
    const std::string when = stamp();
    fs::path aside = path;
    aside += ".corrupt-" + when;
    std::error_code exists;
    for (int n = 1; fs::symlink_status(aside, exists).type() != fs::file_type::not_found; ++n) {
        aside = path;
        aside += ".corrupt-" + when + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        qCWarning(lcSettings,
                  "the settings file %s could not be read (%s) nor set aside (%s); "
                  "it was left as it is, and nothing will be saved over it",
                  path.c_str(), why.c_str(), std::strerror(error));
        return false;
    }
    qCWarning(lcSettings, "the settings file %s could not be read (%s); it was kept as %s",
              path.c_str(), why.c_str(), aside.c_str());
    return true;
}

// The file as our last save left it. The size limit keeps out what is not
// a settings file; a file we wrote is one, whatever its size. UI thread, as
// every read and save.
struct Written {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
};
Written g_written;

bool writtenByUs(const struct stat& st)
{
    return g_written.size >= 0 && st.st_dev == g_written.device && st.st_ino == g_written.inode &&
           st.st_size == g_written.size && st.st_mtim.tv_sec == g_written.modified.tv_sec &&
           st.st_mtim.tv_nsec == g_written.modified.tv_nsec;
}

enum class Slurp { Text, Missing, Unusable, Unreadable };

// Reads a regular file of sane size. Opening never blocks, so a FIFO in
// the file's place cannot hold the start-up.
Slurp slurp(const fs::path& path, std::string& text, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return errno == ENOENT ? Slurp::Missing : Slurp::Unreadable;
    }
    struct stat st {};
    Slurp result = Slurp::Text;
    std::uintmax_t limit = HiveFile::kMaxSize + HiveFile::kRoomForOurValues;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        result = Slurp::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        result = Slurp::Unusable;
    } else if (writtenByUs(st) && static_cast<std::uintmax_t>(st.st_size) > limit) {
        limit = static_cast<std::uintmax_t>(st.st_size);
    } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        why = "it is larger than 16 MB";
        result = Slurp::Unusable;
    } else {
        text.clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::strerror(errno);
                result = Slurp::Unreadable;
                break;
            }
            if (n == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > limit) {
                why = "it is larger than 16 MB";
                result = Slurp::Unusable;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Says which lines were passed over, each once however often the file is
// read. UI thread, as every read.
void tellPassedOver(const fs::path& path, const Hive& hive)
{
    static std::set<std::string> told;
    std::string lines;
    for (const PassedOver& p : hive.passedOver())
        if (told.insert(p.text + '\n' + p.why).second)
            lines += (lines.empty() ? "" : ", ") + ("line " + std::to_string(p.line)) + " (" +
                     p.why + ")";
    if (!lines.empty())
        qCWarning(lcSettings,
                  "the settings file %s has lines that cannot be read; they were passed over "
                  "and are kept as they are: %s",
                  path.c_str(), lines.c_str());
}

// Keeps a copy of the file as it was read, when a save writes over a line
// of it that could not be read. False when no copy could be made.
bool keepCopy(const fs::path& path, const std::string& text)
{
    const std::string when = stamp();
    fs::path aside = path;
    aside += ".corrupt-" + when;
    int fd = -1;
    for (int n = 1; n < 100; ++n) {
        fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
        aside = path;
        aside += ".corrupt-" + when + "-" + std::to_string(n);
    }
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok) {
        ::unlink(aside.c_str());
        return false;
    }
    qCWarning(lcSettings,
              "a save wrote over a line of the settings file %s that could not be read; the "
              "file as it was is kept as %s",
              path.c_str(), aside.c_str());
    return true;
}

std::optional<Hive> loadOrSetAside(const fs::path& path, std::string* read = nullptr)
{
    if (path.empty())
        return std::nullopt;
    std::string text, why;
    switch (slurp(path, text, why)) {
    case Slurp::Missing:
        return Hive{};
    case Slurp::Unreadable:
        qCWarning(lcSettings,
                  "the settings file %s cannot be read (%s); it is left as it is, "
                  "and nothing will be saved over it",
                  path.c_str(), why.c_str());
        return std::nullopt;
    case Slurp::Unusable:
        return setAside(path, why) ? std::optional<Hive>(Hive{}) : std::nullopt;
    case Slurp::Text:
        break;
    }
    try {
        Hive hive = Hive::parse(text);
        tellPassedOver(path, hive);
        if (read)
            *read = std::move(text);
        return hive;
    } catch (const HiveParseError& e) {
        return setAside(path, e.what()) ? std::optional<Hive>(Hive{}) : std::nullopt;
    }
}

// Where a save really goes: a link (a dotfiles folder) keeps pointing at
// the file it named.
fs::path followLinks(fs::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(path, ec))
            return path;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec)
            return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Every writer makes its temporary file under the lock, so any found while
// holding it was left by a save that was killed.
void removeStaleTemporaries(const fs::path& folder, const std::string& prefix)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

bool makeFolder(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    if (!folder.parent_path().empty() && folder.parent_path() != folder &&
        !makeFolder(folder.parent_path()))
        return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

fs::path HiveFile::defaultPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        std::string home;
        if (const char* env = std::getenv("HOME"); env && *env) {
            home = env;
        } else {
            // A service or a cron job may run without HOME.
            struct passwd entry {};
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
                found && found->pw_dir && *found->pw_dir)
                home = found->pw_dir;
        }
        if (home.empty() || !fs::path(home).is_absolute()) {
            static bool told = false;
            if (!std::exchange(told, true))
                qCWarning(lcSettings, "there is no home folder, so no settings are kept");
            return {};
        }
        base = fs::path(home) / ".config";
    }
    return base / "tambrel" / "user.reg";
}

std::optional<Hive> HiveFile::load() const
{
    return loadOrSetAside(path_);
}

Hive HiveFile::read() const
{
    std::optional<Hive> hive = load();
    return hive ? std::move(*hive) : Hive{};
}

std::optional<Hive> HiveFile::update(const std::function<void(Hive&)>& change) const
{
    if (path_.empty())
        return std::nullopt;
    const fs::path target = followLinks(path_);
    const fs::path folder = target.parent_path();
    if (!makeFolder(path_.parent_path()) || !makeFolder(folder))
        return std::nullopt;
    fs::path lockPath = path_;
    lockPath += ".lock";
    FileLock lock(lockPath);
    if (!lock.locked())
        return std::nullopt;

    std::string before;
    std::optional<Hive> hive = loadOrSetAside(path_, &before);
    if (!hive)
        return std::nullopt;
    change(*hive);
    // What could not be read is never lost: a save that writes over it
    // keeps the file as it was beside the new one first.
    if (hive->replacedDamaged() && !keepCopy(path_, before))
        return std::nullopt;
    const std::string text = hive->serialize();

    const std::string prefix = target.filename().string() + ".tmp-";
    removeStaleTemporaries(folder, prefix);
    if (target != path_) // left there before the file became a link
        removeStaleTemporaries(path_.parent_path(), path_.filename().string() + ".tmp-");
    std::string tmpl = (folder / (prefix + "XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return std::nullopt;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    struct stat written {};
    const bool ok = writeAll(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &written) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return std::nullopt;
    }
    g_written = {written.st_dev, written.st_ino, written.st_size, written.st_mtim};
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return hive;
}

} // namespace reg
