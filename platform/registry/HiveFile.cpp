#include "platform/registry/HiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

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

std::optional<std::string> slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps an unreadable file beside the new one, under a name that says what
// it is and when it was set aside.
void setAside(const fs::path& path, const std::string& why)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path aside = path;
    aside += std::string(".corrupt-") + stamp;
    for (int n = 1; fs::exists(aside); ++n) {
        aside = path;
        aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(path, aside, ec);
    std::fprintf(stderr,
                 "Tambrel: the settings file %s could not be read (%s); it was kept as %s\n",
                 path.c_str(), why.c_str(), aside.c_str());
}

Hive parseOrSetAside(const fs::path& path)
{
    const auto text = slurp(path);
    if (!text)
        return {};
    try {
        return Hive::parse(*text);
    } catch (const HiveParseError& e) {
        setAside(path, e.what());
        return {};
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

} // namespace

fs::path HiveFile::defaultPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return base / "tambrel" / "user.reg";
}

Hive HiveFile::read() const
{
    return parseOrSetAside(path_);
}

bool HiveFile::update(const std::function<void(Hive&)>& change) const
{
    const fs::path folder = path_.parent_path();
    if (!makeFolder(folder))
        return false;
    fs::path lockPath = path_;
    lockPath += ".lock";
    FileLock lock(lockPath);
    if (!lock.locked())
        return false;

    Hive hive = parseOrSetAside(path_);
    change(hive);
    const std::string text = hive.serialize();

    std::string tmpl = (folder / (path_.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    struct stat old {};
    if (::stat(path_.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmpl.c_str(), path_.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace reg
