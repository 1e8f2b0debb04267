// Directory listings read once and kept, so that a program that looks up
// many names in one directory, and changes some, reads it once rather than
// once for each name.
//
// A listing is kept only on the local file systems that report every
// change (ext4, XFS, Btrfs, tmpfs). There, a process that asks for it
// (watch_kept_listings) holds one inotify instance and watches each
// directory whose listing it keeps, from before
// the reading on: every entry made, removed or renamed in it, by anyone,
// is an event with the name, queued by the kernel before the call that
// made the change returns. Each use of a listing first applies the events
// that have come (a listing whose events overflowed the queue, or whose
// directory went, is dropped), so a listing is what a reading at that
// moment would give, without the reading. A process forked from the one
// that watches has no part in its watches: it drops them and keeps its
// listings by their status, below. An instance that watched costs its
// process a few milliseconds when it ends (the kernel waits for its marks
// to go), which a long run does not notice and a short one would.
//
// Without a watch, a listing is kept with the directory's status as it was
// read: device and inode, size, link count, modification and change time
// to the nanosecond; a later use compares a fresh fstat (or stat) of the
// directory with the one kept, and reads the directory again when anything
// differs. That holds only where a change made after the time was looked at
// always shows as another time: on those file systems from Linux 6.13 on.
// With an older kernel such a listing is kept only when its directory last
// changed well before the reading began (a later change then lands on a
// later clock tick).
#include "dos_host.h"
#include "host_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

constexpr std::size_t KEPT_LISTINGS = 16;

// What a watch reports: the names made, removed and renamed in the
// directory, and the end of the directory or of its watch.
constexpr uint32_t WATCHED_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

struct Kept {
    struct stat st {};
    std::shared_ptr<DirectoryListing> listing;
    uint64_t used = 0;
    int watch = -1;  // its directory's watch; -1: kept by its status
};

struct Store {
    std::mutex lock;
    std::vector<Kept> kept;
    uint64_t clock = 0;
    int events = -1;         // the inotify instance, this process's own
    bool no_events = true;   // none wanted, or none could be had: listings kept by status alone
    bool forked = false;     // this process was forked from the one that watched
};

Store& store()
{
    static Store s;
    return s;
}

// In a child forked from a process that watches: the instance is shared
// with the parent, whose events it must not take. Only a flag here (the
// child may be anywhere); the watches go at its first use of a listing.
extern "C" void forget_watches_in_child()
{
    Store& s = store();
    s.forked = true;
}

// The listings that watches kept, gone.
void forget_watched_listings(Store& s)
{
    s.kept.erase(std::remove_if(s.kept.begin(), s.kept.end(), [](const Kept& k) { return k.watch >= 0; }),
                 s.kept.end());
}

// Watching given up in this process, under the store's lock: its instance
// closed (its own, or a forked child's copy of its parent's, which stays
// open for the parent), the listings it kept gone, listings kept by their
// status from now on.
void stop_watching(Store& s)
{
    if (s.events >= 0)
        (void)sys().close(s.events);  // only read: nothing to lose
    s.events = -1;
    s.no_events = true;
    forget_watched_listings(s);
}

// The instance, made on first use; -1 where the system gives none.
int events_of(Store& s)
{
    if (s.forked) {
        s.forked = false;
        stop_watching(s);
    }
    if (s.events >= 0 || s.no_events)
        return s.events;
    s.events = sys().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.events < 0) {
        s.no_events = true;
        return -1;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { (void)pthread_atfork(nullptr, nullptr, forget_watches_in_child); });
    return s.events;
}

Kept* kept_by_watch(Store& s, int watch)
{
    for (Kept& k : s.kept)
        if (k.watch == watch)
            return &k;
    return nullptr;
}

// The listing of `k`, to be changed: a copy of it when a caller still holds
// the one it was given, which stays as it was.
DirectoryListing& changed_listing(Kept& k)
{
    if (k.listing.use_count() > 1)
        k.listing = std::make_shared<DirectoryListing>(*k.listing);
    return *k.listing;
}

// Every event that has come, applied to the listings it concerns, under the
// store's lock. A queue that overflowed, or an instance that cannot be
// read, loses every watched listing.
void apply_events(Store& s)
{
    if (events_of(s) < 0)
        return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t got = sys().read(s.events, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            stop_watching(s);
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                forget_watched_listings(s);
                continue;
            }
            Kept* k = kept_by_watch(s, e->wd);
            if (k == nullptr)
                continue;
            if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
                s.kept.erase(s.kept.begin() + (k - s.kept.data()));
                continue;
            }
            const std::string name = e->len > 0 ? std::string(e->name) : std::string();
            if (name.empty())
                continue;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                changed_listing(*k).add(name);
            else if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0)
                changed_listing(*k).remove(name);
        }
    }
}

// Every event that has come applied, and the listings it changed settled
// once for the lot: a directory emptied of many long names costs one
// settling at the next use, not one for each name.
void apply_all_events(Store& s)
{
    apply_events(s);
    for (Kept& k : s.kept)
        if (k.listing)
            k.listing->settle();  // only a changed copy is unsettled, and none but the store holds it
}

// A directory as it was: unchanged by the host's rule, and of the same
// link count.
bool unchanged(const struct stat& a, const struct stat& b)
{
    return host::unchanged(identity_of(a), identity_of(b)) && a.st_nlink == b.st_nlink;
}

Listing kept_for(const struct stat& st)
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    apply_all_events(s);
    for (Kept& k : s.kept) {
        // A watched directory's inode is held by its watch: its number
        // names no other directory while the listing is kept.
        bool same = k.watch >= 0 ? same_file(k.st, st) : unchanged(k.st, st);
        if (same) {
            k.used = ++s.clock;
            return k.listing;
        }
    }
    return nullptr;
}

// A listing evicted: its directory's watch goes with it (a directory has
// one listing kept at most, and so one watch).
void forget(Store& s, const Kept& k)
{
    if (k.watch >= 0 && s.events >= 0)
        (void)sys().inotify_rm_watch(s.events, k.watch);  // a watch left is only its events, which nothing takes
}

void keep(const struct stat& st, const std::shared_ptr<DirectoryListing>& listing, int watch)
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    // The directory's earlier listing is stale now. The events that came
    // since the watch began, before the reading or during it, are left in
    // the queue for the new one: each name ends as its last event left it,
    // and a name without events as the reading found it.
    s.kept.erase(std::remove_if(s.kept.begin(), s.kept.end(),
                                [&](const Kept& k) { return k.st.st_dev == st.st_dev && k.st.st_ino == st.st_ino; }),
                 s.kept.end());
    if (s.kept.size() >= KEPT_LISTINGS) {
        auto oldest = std::min_element(s.kept.begin(), s.kept.end(),
                                       [](const Kept& a, const Kept& b) { return a.used < b.used; });
        forget(s, *oldest);
        s.kept.erase(oldest);
    }
    s.kept.push_back(Kept{st, listing, ++s.clock, watch});
    apply_all_events(s);
}

// A watch on the directory open on `fd`, taken before its reading; -1 when
// none can be had. The watch is of the descriptor's own directory, reached
// through its link in /proc, never of a name that may have moved.
int watch_directory(int fd)
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    if (events_of(s) < 0)
        return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int watch = sys().inotify_add_watch(s.events, self.c_str(), WATCHED_CHANGES);
    return watch < 0 ? -1 : watch;
}

// File systems whose change times are kept in nanoseconds and, from Linux
// 6.13 on, taken from the fine clock for a change that follows a query;
// they report every change to a watch.
constexpr long EXT4_MAGIC = 0xEF53;
constexpr long XFS_MAGIC = 0x58465342;
constexpr long BTRFS_MAGIC = 0x9123683E;
constexpr long TMPFS_MAGIC = 0x01021994;

bool local_file_system(int fd)
{
    struct statfs fs {};
    if (sys().fstatfs(fd, &fs) != 0)
        return false;
    const long type = static_cast<long>(fs.f_type);
    return type == EXT4_MAGIC || type == XFS_MAGIC || type == BTRFS_MAGIC || type == TMPFS_MAGIC;
}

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

// May a listing read without a watch, whose directory's status was `st`
// before and after the reading that began at `began`, stand for the
// directory until its status moves?
bool may_keep_by_status(const struct stat& st, const timespec& began)
{
    if (fine_change_times_after_query())
        return true;
    return ns_of(st.st_ctim) + settled_after_ns() < ns_of(began) &&
           ns_of(st.st_mtim) + settled_after_ns() < ns_of(began);
}

// Each name of the open directory `dir` but "." and ".." given to `take`;
// DOS_READ_FAULT when the reading failed part way.
template <typename Take>
int read_each_name(DIR* dir, Take take)
{
    for (;;) {
        errno = 0;
        dirent* entry = sys().readdir(dir);
        if (entry == nullptr)
            return errno == 0 ? DOS_OK : DOS_READ_FAULT;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            take(entry->d_name);
    }
}

// Every name of the open directory `dir` but "." and "..": the listing,
// kept when its directory is watched, or else did not change while it was
// read.
int read_open(DIR* dir, Listing& listing)
{
    const int fd = dirfd(dir);
    const bool local = local_file_system(fd);
    const int watch = local ? watch_directory(fd) : -1;
    timespec began {};
    (void)clock_gettime(CLOCK_REALTIME, &began);
    struct stat before {};
    const bool known = sys().fstat(fd, &before) == 0;
    // A listing cut short by an error is no listing: a name it missed
    // would otherwise read as absent.
    auto read = std::make_shared<DirectoryListing>();
    int err = read_each_name(dir, [&](const char* name) { read->add_read(name); });
    struct stat after {};
    const bool steady = err == DOS_OK && known && sys().fstat(fd, &after) == 0 && unchanged(before, after);
    (void)sys().closedir(dir);  // only read: nothing to lose
    if (err != DOS_OK)
        return err;
    read->settle();
    if (known && watch >= 0) {
        // Kept, then the events that came since the watch began applied to
        // it: what the reading missed, or saw and is gone now.
        keep(before, read, watch);
        listing = kept_for(before);
        if (listing == nullptr)  // its directory went meanwhile
            listing = read;
        return DOS_OK;
    }
    listing = read;
    if (steady && local && may_keep_by_status(before, began))
        keep(before, read, -1);
    return DOS_OK;
}

}  // namespace

void watch_kept_listings()
{
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.events < 0 && !s.forked)
        s.no_events = false;
}

int read_names(DIR* dir, std::vector<std::string>& names)
{
    return read_each_name(dir, [&](const char* name) { names.emplace_back(name); });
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
