// Directory listings read once and kept while their directory is unchanged,
// so that a program that looks up many names in one directory reads it once
// rather than once for each name.
//
// A listing is kept with the directory's status as it was read: device and
// inode, size, link count, modification and change time to the nanosecond.
// Any entry made, removed or renamed in a directory moves its change time;
// a later use compares a fresh fstat (or stat) of the directory with the one
// kept, and reads the directory again when anything differs. That holds only
// where a change made after the time was looked at always shows as another
// time: on the file systems that keep fine-grained change times once they
// have been queried (ext4, XFS, Btrfs, tmpfs, from Linux 6.13 on). On those
// file systems with an older kernel a listing is kept only when its
// directory last changed well before the reading began (a later change then
// lands on a later clock tick); anywhere else nothing is kept.
#include "dos_host.h"
#include "host_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

DirectoryListing::DirectoryListing(std::vector<std::string> host_names)
    : host_names_(std::move(host_names)), dos_names_(dos_names_of(host_names_))
{
    exact_.reserve(host_names_.size());
    by_upper_.reserve(host_names_.size());
    by_dos_.reserve(host_names_.size());
    for (std::size_t i = 0; i < host_names_.size(); ++i) {
        exact_.emplace(host_names_[i], i);
        auto [it, inserted] = by_upper_.emplace(dos_upper(host_names_[i]), i);
        if (!inserted && host_names_[i] < host_names_[it->second])
            it->second = i;
        by_dos_.emplace(dos_names_[i], i);
    }
}

std::string DirectoryListing::host_name_of(const std::string& name) const
{
    if (exact_.count(name) != 0)
        return name;
    const std::string want = dos_upper(name);
    auto same_case = by_upper_.find(want);
    if (same_case != by_upper_.end())
        return host_names_[same_case->second];
    auto alias = by_dos_.find(want);
    return alias == by_dos_.end() ? std::string() : host_names_[alias->second];
}

bool DirectoryListing::holds_ignoring_case(const std::string& name) const
{
    return by_upper_.count(dos_upper(name)) != 0;
}

std::vector<std::size_t> DirectoryListing::matching(const std::string& pattern) const
{
    std::vector<std::size_t> out;
    if (pattern.find_first_of("*?") == std::string::npos) {
        // Without wildcards a pattern matches the one DOS name of its fields.
        auto dos = by_dos_.find(dos_literal_name(pattern));
        if (dos != by_dos_.end())
            out.push_back(dos->second);
        if (!is_dos_name(pattern)) {
            std::string named = host_name_of(pattern);
            auto it = exact_.find(named);
            // The alias step of host_name_of is the DOS name's, found above.
            if (it != exact_.end() && dos_upper(named) == dos_upper(pattern) &&
                std::find(out.begin(), out.end(), it->second) == out.end())
                out.push_back(it->second);
        }
        return out;
    }
    const std::string fields = dos_pattern_fields(pattern);
    for (std::size_t i = 0; i < dos_names_.size(); ++i)
        if (dos_fields_match(fields, dos_names_[i]))
            out.push_back(i);
    return out;
}

namespace {

constexpr std::size_t KEPT_LISTINGS = 16;

struct Kept {
    struct stat st {};
    Listing listing;
    uint64_t used = 0;
};

struct Store {
    std::mutex lock;
    std::vector<Kept> kept;
    uint64_t clock = 0;
};

Store& store()
{
    static Store s;
    return s;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
           same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

Listing kept_for(const struct stat& st)
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    for (Kept& k : s.kept)
        if (unchanged(k.st, st)) {
            k.used = ++s.clock;
            return k.listing;
        }
    return nullptr;
}

void keep(const struct stat& st, const Listing& listing)
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    // The directory's earlier listing is stale now.
    s.kept.erase(std::remove_if(s.kept.begin(), s.kept.end(),
                                [&](const Kept& k) { return k.st.st_dev == st.st_dev && k.st.st_ino == st.st_ino; }),
                 s.kept.end());
    if (s.kept.size() >= KEPT_LISTINGS)
        s.kept.erase(std::min_element(s.kept.begin(), s.kept.end(),
                                      [](const Kept& a, const Kept& b) { return a.used < b.used; }));
    s.kept.push_back(Kept{st, listing, ++s.clock});
}

// File systems whose change times are kept in nanoseconds and, from Linux
// 6.13 on, taken from the fine clock for a change that follows a query.
constexpr long EXT4_MAGIC = 0xEF53;
constexpr long XFS_MAGIC = 0x58465342;
constexpr long BTRFS_MAGIC = 0x9123683E;
constexpr long TMPFS_MAGIC = 0x01021994;

bool fine_change_times_after_query()
{
    static const bool fine = [] {
        struct utsname name {};
        int major = 0;
        int minor = 0;
        if (sys().uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2)
            return false;
        return major > 6 || (major == 6 && minor >= 13);
    }();
    return fine;
}

// How long before the reading a change must lie for the directory's time
// to tell any later change apart: two ticks of the coarse clock that stamps
// the times of the file systems below, and never less than 20 ms.
long long settled_after_ns()
{
    timespec res {};
    long long tick = clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? res.tv_sec * 1000000000LL + res.tv_nsec : 0;
    return std::max(2 * tick, 20000000LL);
}

long long ns_of(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// May a listing read from `fd`, whose status was `st` before and after the
// reading that began at `began`, stand for the directory until its status
// moves?
bool may_keep(int fd, const struct stat& st, const timespec& began)
{
    struct statfs fs {};
    if (sys().fstatfs(fd, &fs) != 0)
        return false;
    const long type = static_cast<long>(fs.f_type);
    if (type != EXT4_MAGIC && type != XFS_MAGIC && type != BTRFS_MAGIC && type != TMPFS_MAGIC)
        return false;
    if (fine_change_times_after_query())
        return true;
    return ns_of(st.st_ctim) + settled_after_ns() < ns_of(began) &&
           ns_of(st.st_mtim) + settled_after_ns() < ns_of(began);
}

// Every name of the open directory `dir` but "." and "..": the listing,
// kept when the directory did not change while it was read.
int read_open(DIR* dir, Listing& listing)
{
    const int fd = dirfd(dir);
    timespec began {};
    (void)clock_gettime(CLOCK_REALTIME, &began);
    struct stat before {};
    const bool known = sys().fstat(fd, &before) == 0;
    std::vector<std::string> names;
    // A listing cut short by an error is no listing: a name it missed
    // would otherwise read as absent.
    int err = read_names(dir, names);
    struct stat after {};
    const bool kept = err == DOS_OK && known && sys().fstat(fd, &after) == 0 && unchanged(before, after) &&
                      may_keep(fd, before, began);
    (void)sys().closedir(dir);  // only read: nothing to lose
    if (err != DOS_OK)
        return err;
    listing = std::make_shared<const DirectoryListing>(std::move(names));
    if (kept)
        keep(before, listing);
    return DOS_OK;
}

}  // namespace

int read_names(DIR* dir, std::vector<std::string>& names)
{
    for (;;) {
        errno = 0;
        dirent* entry = sys().readdir(dir);
        if (entry == nullptr)
            return errno == 0 ? DOS_OK : DOS_READ_FAULT;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
}

int listing_at(int dir_fd, Listing& listing)
{
    struct stat st {};
    if (sys().fstat(dir_fd, &st) != 0)
        return dos_error_from_errno(errno);
    if ((listing = kept_for(st)))
        return DOS_OK;
    // A descriptor of its own, so that `dir_fd` itself is never moved or closed.
    int own = sys().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (own < 0)
        return dos_error_from_errno(errno);
    DIR* dir = sys().fdopendir(own);
    if (dir == nullptr) {
        int err = dos_error_from_errno(errno);
        (void)sys().close(own);
        return err;
    }
    return read_open(dir, listing);
}

int listing_of(const std::string& host_dir, Listing& listing)
{
    struct stat st {};
    if (sys().stat(host_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (listing = kept_for(st)))
        return DOS_OK;
    DIR* dir = sys().opendir(host_dir.c_str());
    if (dir == nullptr)  // gone is no match; there but unreadable is not
        return dos_error_from_errno(errno, FailedStep::search);
    return read_open(dir, listing);
}

}  // namespace host
