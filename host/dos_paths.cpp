// Drives, per-drive current directories and case-insensitive name lookup:
// how DOS paths become host paths.
#include "dos_host.h"
#include "host_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

constexpr int DRIVE_COUNT = 26;
constexpr int DRIVE_C = 2;

struct Drive {
    bool mapped = false;
    std::string root;                  // host directory, canonical
    std::vector<std::string> current;  // host names below the root
    // False when the working directory could not be placed on the drives:
    // the drive then has no current directory, and no relative name works
    // on it until a change of directory gives it one.
    bool current_known = true;
};

struct DriveTable {
    std::array<Drive, DRIVE_COUNT> drives;
    int current = DRIVE_C;
    bool ready = false;
};

DriveTable& table()
{
    static DriveTable t;
    return t;
}

std::vector<std::string> split_host(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    if (sys().realpath(path.c_str(), buffer) == nullptr)
        return std::string();
    return buffer;
}

// Why the working directory has no place on the drives; empty when it has.
std::string& working_directory_note()
{
    static std::string note;
    return note;
}

// The drive whose root is the longest ancestor of the working directory is
// current, at that directory; every other drive starts at its root. A
// working directory that cannot be named, or lies on no drive, is never
// replaced by another one: the current drive then has none.
void init_drives()
{
    DriveTable& t = table();
    for (int d = 0; d < DRIVE_COUNT; ++d) {
        std::string var = std::string("DOS_DRIVE_") + static_cast<char>('A' + d);
        std::string value;
        std::string root;
        if (get_environment(var, value) && !value.empty())
            root = canonical(value);
        else if (d == DRIVE_C)
            root = "/";
        struct stat st {};
        if (!root.empty() && sys().stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            t.drives[d].mapped = true;
            t.drives[d].root = root;
        }
    }
    char cwd_buffer[PATH_MAX];
    const char* named = sys().getcwd(cwd_buffer, sizeof cwd_buffer);
    std::string cwd = named != nullptr ? canonical(named) : std::string();
    std::size_t best_len = 0;
    int best = -1;
    for (int d = 0; d < DRIVE_COUNT && !cwd.empty(); ++d) {
        const Drive& drive = t.drives[d];
        if (!drive.mapped)
            continue;
        const std::string& root = drive.root;
        bool inside = root == "/" || cwd == root ||
                      (cwd.compare(0, root.size(), root) == 0 && cwd.size() > root.size() && cwd[root.size()] == '/');
        if (inside && (best < 0 || root.size() > best_len)) {
            best = d;
            best_len = root.size();
        }
    }
    if (best >= 0) {
        t.current = best;
        std::string below = t.drives[best].root == "/" ? cwd : cwd.substr(best_len);
        t.drives[best].current = split_host(below);
    } else {
        working_directory_note() = cwd.empty()
                                       ? "the working directory cannot be named (removed, or its path too long)"
                                       : "the working directory " + cwd + " lies on no drive";
        // The first mapped drive is current, without a current directory;
        // the process stays where it is.
        for (int d = 0; d < DRIVE_COUNT; ++d)
            if (t.drives[d].mapped) {
                t.current = d;
                t.drives[d].current_known = false;
                break;
            }
    }
    t.ready = true;
}

DriveTable& drives()
{
    DriveTable& t = table();
    if (!t.ready)
        init_drives();
    return t;
}

std::string join_host(const std::string& root, const std::vector<std::string>& parts)
{
    std::string out = root == "/" ? std::string() : root;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// Split a DOS path into its drive (or -1), whether it starts at the root,
// and its components.
void parse_dos_path(const std::string& dos_path, int& drive, bool& rooted, std::vector<std::string>& parts)
{
    std::size_t pos = 0;
    drive = -1;
    if (dos_path.size() >= 2 && dos_path[1] == ':' &&
        ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z'))) {
        drive = dos_upper(dos_path.substr(0, 1))[0] - 'A';
        pos = 2;
    }
    rooted = pos < dos_path.size() && is_separator(dos_path[pos]);
    parts.clear();
    std::string part;
    for (; pos < dos_path.size(); ++pos) {
        if (is_separator(dos_path[pos])) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += dos_path[pos];
        }
    }
    if (!part.empty())
        parts.push_back(part);
}

// Walk the components of a DOS path as directories. With `keep_last`, the
// last component is not walked but handed back as written.
int walk(const std::string& dos_path, bool keep_last, int& drive_out, std::vector<std::string>& dirs,
         std::string& last)
{
    DriveTable& t = drives();
    int drive = -1;
    bool rooted = false;
    std::vector<std::string> parts;
    parse_dos_path(dos_path, drive, rooted, parts);
    if (drive < 0)
        drive = t.current;
    if (drive >= DRIVE_COUNT || !t.drives[drive].mapped)
        return DOS_INVALID_DRIVE;
    const Drive& d = t.drives[drive];
    // A drive without a known current directory has no relative names, not
    // even "..": climbing from nowhere would land on the root.
    if (!rooted && !d.current_known)
        return DOS_PATH_NOT_FOUND;
    dirs = rooted ? std::vector<std::string>() : d.current;
    last.clear();
    std::size_t walk_count = parts.size();
    if (keep_last && !parts.empty()) {
        last = parts.back();
        --walk_count;
    }
    for (std::size_t i = 0; i < walk_count; ++i) {
        const std::string& p = parts[i];
        if (p == ".")
            continue;
        if (p == "..") {
            if (!dirs.empty())
                dirs.pop_back();
            continue;
        }
        std::string dir = join_host(d.root, dirs);
        std::string found = lookup_name(dir, p);
        struct stat st {};
        if (found.empty() || sys().stat((dir + "/" + found).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return DOS_PATH_NOT_FOUND;
        dirs.push_back(found);
    }
    drive_out = drive;
    return DOS_OK;
}

}  // namespace

// Exact names cost one lstat; any other is looked up in the directory's
// listing, read only when the one kept for it is not known to be current.
std::string lookup_name(const std::string& host_dir, const std::string& name)
{
    struct stat st {};
    if (sys().lstat((host_dir + "/" + name).c_str(), &st) == 0)
        return name;
    Listing listing;
    if (listing_of(host_dir, listing) != DOS_OK)
        return std::string();
    return listing->host_name_of(name);
}

int resolve_parent(const std::string& dos_path, std::string& host_dir, std::string& last)
{
    int drive = 0;
    std::vector<std::string> dirs;
    int err = walk(dos_path, true, drive, dirs, last);
    if (err != DOS_OK)
        return err;
    if (last == "." || last == "..") {
        if (last == ".." && !dirs.empty())
            dirs.pop_back();
        last.clear();
    }
    host_dir = join_host(drives().drives[drive].root, dirs);
    return DOS_OK;
}

int resolve_path(const std::string& dos_path, std::string& host_path)
{
    std::string dir;
    std::string last;
    int err = resolve_parent(dos_path, dir, last);
    if (err != DOS_OK)
        return err;
    if (last.empty()) {
        host_path = dir;
        return DOS_OK;
    }
    std::string found = lookup_name(dir, last);
    host_path = (dir == "/" ? std::string() : dir) + "/" + (found.empty() ? last : found);
    return DOS_OK;
}

std::string working_directory_problem()
{
    drives();
    return working_directory_note();
}

int current_drive()
{
    return drives().current;
}

int enter_host_directory(const std::string& host_path)
{
    if (host_path.empty())
        return DOS_PATH_NOT_FOUND;
    if (sys().chdir(host_path.c_str()) != 0)
        return dos_error_from_errno(errno, FailedStep::enter);
    table() = DriveTable{};
    working_directory_note().clear();
    return DOS_OK;
}

int change_directory(const std::string& dos_path)
{
    if (dos_path.empty())
        return DOS_OK;
    DriveTable& t = drives();
    int named = -1;
    bool rooted = false;
    std::vector<std::string> parts;
    parse_dos_path(dos_path, named, rooted, parts);
    if (named >= 0) {
        if (!t.drives[named].mapped)
            return DOS_INVALID_DRIVE;
        if (named != t.current) {
            t.current = named;
            if (t.drives[named].current_known && sys().chdir(join_host(t.drives[named].root, t.drives[named].current).c_str()) != 0)
                return dos_error_from_errno(errno);
        }
    }
    int drive = 0;
    std::vector<std::string> dirs;
    std::string last;
    int err = walk(dos_path, false, drive, dirs, last);
    if (err != DOS_OK)
        return err;
    std::string target = join_host(t.drives[drive].root, dirs);
    if (sys().chdir(target.c_str()) != 0)
        return dos_error_from_errno(errno, FailedStep::enter);
    t.drives[drive].current = dirs;
    t.drives[drive].current_known = true;
    return DOS_OK;
}

int remove_directory(const std::string& dos_path)
{
    std::string path;
    int err = resolve_path(dos_path, path);
    if (err != DOS_OK)
        return err;
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DOS_PATH_NOT_FOUND;
    if (sys().rmdir(path.c_str()) != 0)
        return dos_error_from_errno(errno, FailedStep::remove_directory);
    return DOS_OK;
}

namespace {

// What errno means in general; the steps below read a few of them otherwise.
int general_error(int err)
{
    switch (err) {
    case ENOENT:
        return DOS_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
        return DOS_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return DOS_TOO_MANY_OPEN_FILES;
    case EBADF:
        return DOS_INVALID_HANDLE;
    case ENOMEM:
        return DOS_OUT_OF_MEMORY;
    case EXDEV:
        return DOS_NOT_SAME_DEVICE;
    case EWOULDBLOCK:
        return DOS_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return DOS_DISK_FULL;
    case EEXIST:
        return DOS_FILE_EXISTS;
    case EIO:
        return DOS_READ_FAULT;
    default:
        return DOS_ACCESS_DENIED;
    }
}

// A directory opened to be searched: gone is no match, there but
// unreadable is not.
int search_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return DOS_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return DOS_TOO_MANY_OPEN_FILES;
    default:
        return DOS_ACCESS_DENIED;
    }
}

// A directory that is not there to be made current.
int enter_error(int err)
{
    return err == ENOENT ? DOS_PATH_NOT_FOUND : general_error(err);
}

// A directory that still holds entries (EEXIST is POSIX's other word for it).
int remove_directory_error(int err)
{
    return err == ENOTEMPTY || err == EEXIST ? DOS_ACCESS_DENIED : general_error(err);
}

// Data that did not reach the file: no room, else the disk's fault.
int write_error(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? DOS_DISK_FULL : DOS_WRITE_FAULT;
}

// A flush that the file system has no way to make (EINVAL, ENOTSUP), or
// that the disk failed.
int flush_error(int err)
{
    if (err == EINVAL || err == ENOTSUP)
        return DOS_INVALID_FUNCTION;
    return err == EIO ? DOS_WRITE_FAULT : general_error(err);
}

// A program that could not be started. E2BIG is the host's form of DOS's
// "too much to hand the program" (its environment block then).
int exec_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return DOS_FILE_NOT_FOUND;
    case E2BIG:
        return DOS_BAD_ENVIRONMENT;
    case ENOMEM:
        return DOS_OUT_OF_MEMORY;
    default:
        return DOS_ACCESS_DENIED;
    }
}

// A directory opened beneath another: a link, a mount point or a file on
// the way is refused, not missing.
int beneath_error(int err)
{
    return err == ELOOP || err == EXDEV || err == ENOTDIR ? DOS_ACCESS_DENIED : general_error(err);
}

}  // namespace

int dos_error_from_errno(int err, FailedStep step)
{
    // A call that failed without saying why has still failed.
    if (err == 0)
        return DOS_GENERAL_FAILURE;
    switch (step) {
    case FailedStep::search:
        return search_error(err);
    case FailedStep::enter:
        return enter_error(err);
    case FailedStep::remove_directory:
        return remove_directory_error(err);
    case FailedStep::write:
        return write_error(err);
    case FailedStep::flush:
        return flush_error(err);
    case FailedStep::exec:
        return exec_error(err);
    case FailedStep::beneath:
        return beneath_error(err);
    case FailedStep::any:
        break;
    }
    return general_error(err);
}

std::string dos_error_text(int code)
{
    switch (code) {
    case DOS_OK:
        return "No error";
    case DOS_INVALID_FUNCTION:
        return "Invalid function";
    case DOS_FILE_NOT_FOUND:
        return "File not found";
    case DOS_PATH_NOT_FOUND:
        return "Path not found";
    case DOS_TOO_MANY_OPEN_FILES:
        return "Too many open files";
    case DOS_ACCESS_DENIED:
        return "Access denied";
    case DOS_INVALID_HANDLE:
        return "Invalid handle";
    case DOS_OUT_OF_MEMORY:
        return "Insufficient memory";
    case DOS_BAD_ENVIRONMENT:
        return "Invalid environment";
    case DOS_INVALID_DRIVE:
        return "Invalid drive specification";
    case DOS_NOT_SAME_DEVICE:
        return "Not same device";
    case DOS_NO_MORE_FILES:
        return "No more files";
    case DOS_WRITE_FAULT:
        return "Write fault";
    case DOS_READ_FAULT:
        return "Read fault";
    case DOS_GENERAL_FAILURE:
        return "General failure";
    case DOS_SHARING_VIOLATION:
        return "Sharing violation";
    case DOS_DISK_FULL:
        return "Insufficient disk space";
    case DOS_FILE_EXISTS:
        return "File exists";
    default:
        return "Error " + std::to_string(code);
    }
}

}  // namespace host
