// The directory yelk converts and its scratch directory WORK_DIR. The run
// directory is locked (flock on the directory itself) for the whole run, so
// that two runs never share a WORK_DIR. WORK_DIR is made owner-only and held
// by a descriptor: every step that uses it by name first checks that the
// name still leads to that very directory, and it is emptied through the
// descriptor, never following a link.
#include "dos_host.h"
#include "yelk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// WORK_DIR as the run makes it on the disk; the DOS name is the same,
// regardless of case.
const char* const WORK_DIR_HOST_NAME = "Work_Dir";
// Deeper trees than this are not followed down: the run stops instead.
constexpr int MAX_DEPTH = 512;

int run_fd = -1;
int work_fd = -1;
struct stat work_stat {};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool current_is(int fd)
{
    struct stat here {};
    struct stat want {};
    return fd >= 0 && stat(".", &here) == 0 && fstat(fd, &want) == 0 && same_file(here, want);
}

// Everything inside the directory `dir_fd` removed; false when something
// could not be.
bool empty_directory(int dir_fd, const struct stat& dir_stat, int depth)
{
    if (depth > MAX_DEPTH)
        return false;
    int listing = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return false;
    }
    std::vector<std::string> names;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                ok = false;
            continue;
        }
        // Another file system mounted here is not ours to empty.
        if (st.st_dev != dir_stat.st_dev) {
            ok = false;
            continue;
        }
        // An unpacker may leave a directory that its owner cannot open or
        // write; the run owns it, so it may open it up again.
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            (void)fchmodat(dir_fd, name.c_str(), S_IRWXU, 0);
        int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat sub_stat {};
        if (sub < 0 || fstat(sub, &sub_stat) != 0 || !same_file(sub_stat, st)) {
            if (sub >= 0)
                close(sub);
            ok = false;
            continue;
        }
        if (!empty_directory(sub, sub_stat, depth + 1))
            ok = false;
        close(sub);
        if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
            ok = false;
    }
    return ok;
}

}  // namespace

int lock_run_directory()
{
    run_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_fd < 0)
        return errno;
    return flock(run_fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

int run_directory_fd()
{
    return run_fd;
}

bool in_run_directory()
{
    return current_is(run_fd);
}

bool prepare_work_dir()
{
    // One left behind by an earlier run goes when it is empty.
    if (host::remove_directory("WORK_DIR") == host::DOS_ACCESS_DENIED)
        return false;
    uint8_t attributes = 0;
    if (run_fd < 0 || host::get_attributes("WORK_DIR", attributes) == host::DOS_OK)
        return true;  // something else has the name: no WORK_DIR to use
    if (mkdirat(run_fd, WORK_DIR_HOST_NAME, S_IRWXU) != 0)
        return true;
    int fd = openat(run_fd, WORK_DIR_HOST_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    if (fstat(fd, &work_stat) != 0 || fchmod(fd, S_IRWXU) != 0 || work_stat.st_uid != geteuid()) {
        close(fd);
        return true;
    }
    work_fd = fd;
    return true;
}

bool work_dir_intact()
{
    if (work_fd < 0)
        return false;
    std::string path;
    struct stat st {};
    return host::resolve_path("WORK_DIR", path) == host::DOS_OK && lstat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && same_file(st, work_stat);
}

int work_dir_fd()
{
    return work_fd;
}

bool in_work_dir()
{
    return current_is(work_fd);
}

bool empty_work_dir()
{
    return work_fd >= 0 && empty_directory(work_fd, work_stat, 0);
}

void remove_work_dir()
{
    if (!work_dir_intact() || !in_run_directory())
        return;
    if (empty_work_dir())
        (void)unlinkat(run_fd, WORK_DIR_HOST_NAME, AT_REMOVEDIR);
    close(work_fd);
    work_fd = -1;
}
