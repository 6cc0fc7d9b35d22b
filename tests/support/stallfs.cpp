// A file system for the tests whose reads stall or fail on demand: it shows
// the files of a folder, read-only, and its file ".mode" says how reads go:
//   ok       reads are answered
//   block N  reads wait until the mode changes, or N seconds at most
//   eio      reads fail with EIO
// Every read reaches it (direct I/O: nothing is answered from the page
// cache).
//
//   stallfs FOLDER MOUNTPOINT      runs in the foreground until unmounted

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_folder;
std::mutex g_mutex;
std::condition_variable g_changed;
std::string g_mode = "ok"; // guarded by g_mutex
unsigned g_generation = 0; // guarded by g_mutex: one up at each change
const char* const kControl = "/.mode";

std::string real(const char* path)
{
    return g_folder + path;
}

int getattr(const char* path, struct stat* st, fuse_file_info*)
{
    if (std::strcmp(path, kControl) == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0666;
        st->st_size = 0;
        return 0;
    }
    return lstat(real(path).c_str(), st) < 0 ? -errno : 0;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags)
{
    DIR* d = opendir(real(path).c_str());
    if (!d)
        return -errno;
    while (dirent* e = ::readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int open(const char* path, fuse_file_info* fi)
{
    fi->direct_io = 1;
    if (std::strcmp(path, kControl) == 0)
        return 0;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = ::open(real(path).c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int release(const char* path, fuse_file_info* fi)
{
    if (std::strcmp(path, kControl) != 0)
        ::close(static_cast<int>(fi->fh));
    return 0;
}

int truncate(const char*, off_t, fuse_file_info*)
{
    return 0;
}

int write(const char* path, const char* data, size_t size, off_t, fuse_file_info*)
{
    if (std::strcmp(path, kControl) != 0)
        return -EROFS;
    std::string mode(data, size);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' '))
        mode.pop_back();
    {
        std::lock_guard lock(g_mutex);
        g_mode = mode;
        ++g_generation;
    }
    g_changed.notify_all();
    std::fprintf(stderr, "stallfs: reads now %s\n", mode.c_str());
    return static_cast<int>(size);
}

int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (std::strcmp(path, kControl) == 0)
        return 0;
    {
        std::unique_lock lock(g_mutex);
        if (g_mode.rfind("block", 0) == 0) {
            const int bound = std::atoi(g_mode.c_str() + 5);
            const unsigned at = g_generation;
            g_changed.wait_for(lock, std::chrono::seconds(bound > 0 ? bound : 3600),
                               [&] { return g_generation != at; });
        }
        if (g_mode == "eio")
            return -EIO;
    }
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: stallfs FOLDER MOUNTPOINT\n");
        return 2;
    }
    g_folder = argv[1];
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.release = release;
    ops.read = read;
    ops.write = write;
    ops.truncate = truncate;
    char name[] = "stallfs";
    char foreground[] = "-f";
    char options[] = "-oauto_unmount";
    char* args[] = {name, foreground, options, argv[2], nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
