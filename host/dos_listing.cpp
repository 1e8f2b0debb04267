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

// ------------------------------------------------------- the listing --
//
// A listing costs some sixty bytes a name, whatever their number: each
// name once, its length and its bytes one after another in one string,
// four bytes for where it starts, twelve for its DOS name, and three
// indexes of four bytes a slot (at most three quarters full), by name, by
// upper-cased name and by DOS name, whose keys are the names where they lie.

namespace {

constexpr std::size_t DOS_LEN = MAX_DOS_NAME;
constexpr std::size_t NOT_FOUND = SIZE_MAX;
constexpr std::size_t MIN_SLOTS = 16;

char upper_of(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper_of(a[i]) != upper_of(b[i]))
            return false;
    return true;
}

// An 8.3 name without a tilde is its own DOS name and can be no sibling's
// alias (every alias holds one): alone in its case, it comes and goes
// without changing any other name's DOS name.
bool plain_name(std::string_view name)
{
    return is_dos_name(name) && name.find('~') == std::string_view::npos;
}

// The length of the name kept at `at` of a pool: its first two bytes.
std::size_t length_at(const std::string& pool, std::size_t at)
{
    return static_cast<unsigned char>(pool[at]) | std::size_t{static_cast<unsigned char>(pool[at + 1])} << 8;
}

}  // namespace

DirectoryListing::DirectoryListing(const std::vector<std::string>& host_names)
{
    for (const std::string& name : host_names)
        if (find(Key::exact, name) == NOT_FOUND)
            append(name);
    settled_ = false;
    settle();
}

DirectoryListing::DirectoryListing(const DirectoryListing& other)
    : pool_(other.pool_), at_(other.at_), garbage_(other.garbage_), exact_(other.exact_), by_upper_(other.by_upper_),
      case_twins_(other.case_twins_), settled_(other.settled_), exact_behind_(other.exact_behind_)
{
    std::lock_guard<std::mutex> hold(other.dos_lock_);
    dos_ = other.dos_;
    by_dos_ = other.by_dos_;
    dos_ready_ = other.dos_ready_.load();
}

std::string_view DirectoryListing::host_name(std::size_t i) const
{
    return std::string_view(pool_.data() + at_[i] + 2, length_at(pool_, at_[i]));
}

std::string_view DirectoryListing::dos_name(std::size_t i) const
{
    need_dos_names();
    return key_text(Key::dos, i);
}

std::string_view DirectoryListing::key_text(Key key, std::size_t i) const
{
    if (key != Key::dos)
        return host_name(i);
    const char* name = dos_.data() + i * DOS_LEN;
    std::size_t len = 0;
    while (len < DOS_LEN && name[len] != '\0')
        ++len;
    return std::string_view(name, len);
}

std::vector<std::string> DirectoryListing::host_names() const
{
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        out.emplace_back(host_name(i));
    return out;
}

std::vector<std::string> DirectoryListing::dos_names() const
{
    need_dos_names();
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        out.emplace_back(key_text(Key::dos, i));
    return out;
}

// ----------------------------------------------------------- indexes --

namespace {

// Eight bytes of a name with every ASCII lower-case letter made upper case,
// all at once: a byte's high bit marks it for the change where its low
// seven bits lie from 'a' to 'z' and its own high bit is clear.
uint64_t upper_of_eight(uint64_t w)
{
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    const uint64_t low = w & ~HIGH;
    const uint64_t from_a = low + (0x80 - 'a') * ONES;
    const uint64_t past_z = low + (0x80 - 'z' - 1) * ONES;
    return w ^ ((from_a & ~past_z & ~w & HIGH) >> 2);  // 0x80 >> 2 is the case bit
}

uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

}  // namespace

// Eight bytes at a time (upper-cased for the case index), the length first.
uint64_t DirectoryListing::hash(Key key, std::string_view text)
{
    const bool fold = key == Key::upper;
    uint64_t h = mix(0x243F6A8885A308D3ull, text.size());
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t w = 0;
        std::memcpy(&w, text.data() + at, 8);
        h = mix(h, fold ? upper_of_eight(w) : w);
    }
    if (at < text.size()) {
        uint64_t w = 0;
        std::memcpy(&w, text.data() + at, text.size() - at);
        h = mix(h, fold ? upper_of_eight(w) : w);
    }
    return h;
}

bool DirectoryListing::same_key(Key key, std::size_t i, std::string_view text) const
{
    return key == Key::upper ? equal_ignoring_case(host_name(i), text) : key_text(key, i) == text;
}

std::size_t DirectoryListing::slot_of(Key key, std::string_view text) const
{
    const Index& ix = index(key);
    const std::size_t mask = ix.slots.size() - 1;
    for (std::size_t s = hash(key, text) & mask;; s = (s + 1) & mask)
        if (ix.slots[s] == 0 || same_key(key, ix.slots[s] - 1, text))
            return s;
}

std::size_t DirectoryListing::find(Key key, std::string_view text) const
{
    const Index& ix = index(key);
    if (ix.used == 0)
        return NOT_FOUND;
    const uint32_t v = ix.slots[slot_of(key, text)];
    return v == 0 ? NOT_FOUND : v - 1;
}

std::size_t DirectoryListing::free_slot(Key key, std::string_view text) const
{
    const Index& ix = index(key);
    const std::size_t mask = ix.slots.size() - 1;
    std::size_t s = hash(key, text) & mask;
    while (ix.slots[s] != 0)
        s = (s + 1) & mask;
    return s;
}

void DirectoryListing::grow(Key key, std::size_t names)
{
    Index& ix = index(key);
    std::size_t slots = MIN_SLOTS;
    while (slots * 3 < names * 4)
        slots *= 2;
    if (slots <= ix.slots.size())
        return;
    std::vector<uint32_t> old;
    old.swap(ix.slots);
    ix.slots.assign(slots, 0);
    for (uint32_t v : old)
        if (v != 0)
            ix.slots[free_slot(key, key_text(key, v - 1))] = v;
}

void DirectoryListing::insert(Key key, std::size_t i)
{
    grow(key, index(key).used + 1);
    Index& ix = index(key);
    ix.slots[free_slot(key, key_text(key, i))] = static_cast<uint32_t>(i + 1);
    ++ix.used;
}

// The slot of `i` freed, and the names after it in its run moved up where
// their own slot allows, so that every name stays reachable from its own.
void DirectoryListing::erase(Key key, std::size_t i)
{
    Index& ix = index(key);
    if (ix.used == 0)
        return;
    const std::size_t mask = ix.slots.size() - 1;
    std::size_t s = hash(key, key_text(key, i)) & mask;
    while (ix.slots[s] != 0 && ix.slots[s] != i + 1)
        s = (s + 1) & mask;
    if (ix.slots[s] == 0)
        return;
    --ix.used;
    for (std::size_t next = (s + 1) & mask; ix.slots[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = hash(key, key_text(key, ix.slots[next] - 1)) & mask;
        // Moved up unless its own slot lies after the free one, in the run.
        const bool stays = s <= next ? (s < home && home <= next) : (s < home || home <= next);
        if (!stays) {
            ix.slots[s] = ix.slots[next];
            s = next;
        }
    }
    ix.slots[s] = 0;
}

void DirectoryListing::renumber(Key key, std::size_t from, std::size_t to)
{
    Index& ix = index(key);
    if (ix.used == 0)
        return;
    const std::size_t mask = ix.slots.size() - 1;
    for (std::size_t s = hash(key, key_text(key, from)) & mask; ix.slots[s] != 0; s = (s + 1) & mask)
        if (ix.slots[s] == from + 1) {
            ix.slots[s] = static_cast<uint32_t>(to + 1);
            return;
        }
}

// ----------------------------------------------------- names kept --

void DirectoryListing::keep_name(std::string_view name)
{
    const std::size_t len = std::min<std::size_t>(name.size(), 0xFFFF);
    at_.push_back(static_cast<uint32_t>(pool_.size()));
    pool_.push_back(static_cast<char>(len & 0xFF));
    pool_.push_back(static_cast<char>(len >> 8));
    pool_.append(name.data(), len);
}

void DirectoryListing::append(std::string_view name)
{
    keep_name(name);
    if (dos_ready_.load(std::memory_order_relaxed))
        dos_.resize(at_.size() * DOS_LEN, '\0');
    insert(Key::exact, at_.size() - 1);
}

void DirectoryListing::add_read(std::string_view name)
{
    if (!exact_behind_) {
        // Indexed all at once when the reading is settled, DOS names when
        // they are first asked for.
        exact_behind_ = true;
        std::lock_guard<std::mutex> hold(dos_lock_);
        dos_ready_ = false;
        std::vector<char>().swap(dos_);
        by_dos_ = Index{};
    }
    keep_name(name);
    settled_ = false;
}

void DirectoryListing::drop(std::size_t i)
{
    const std::size_t last = size() - 1;
    const bool dos_ready = dos_ready_.load(std::memory_order_relaxed);
    garbage_ += 2 + host_name(i).size();
    if (i != last) {
        renumber(Key::exact, last, i);
        renumber(Key::upper, last, i);
        if (dos_ready) {
            renumber(Key::dos, last, i);
            std::memcpy(dos_.data() + i * DOS_LEN, dos_.data() + last * DOS_LEN, DOS_LEN);
        }
        at_[i] = at_[last];
    }
    at_.pop_back();
    if (dos_ready)
        dos_.resize(at_.size() * DOS_LEN);
    if (garbage_ > 4096 && garbage_ * 2 > pool_.size()) {
        // The names still there, one after another again.
        std::string pool;
        pool.reserve(pool_.size() - garbage_);
        for (uint32_t& at : at_) {
            const std::size_t len = 2 + length_at(pool_, at);
            const uint32_t moved = static_cast<uint32_t>(pool.size());
            pool.append(pool_, at, len);
            at = moved;
        }
        pool_.swap(pool);
        garbage_ = 0;
    }
}

void DirectoryListing::settle()
{
    if (!settled_)
        rebuild();
}

// The case index settled again: each upper-cased name held by the first in
// byte order of the names that differ only in case. The DOS names follow
// when first asked for.
void DirectoryListing::rebuild()
{
    settled_ = true;
    const std::size_t n = size();
    if (exact_behind_) {
        exact_behind_ = false;
        exact_.slots.assign(MIN_SLOTS, 0);
        exact_.used = 0;
        grow(Key::exact, n);
        for (std::size_t i = 0; i < n; ++i)
            insert(Key::exact, i);  // the names of one reading are each other's strangers
    }
    by_upper_.slots.assign(MIN_SLOTS, 0);
    by_upper_.used = 0;
    grow(Key::upper, n);
    case_twins_ = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = slot_of(Key::upper, host_name(i));
        if (by_upper_.slots[s] == 0) {
            by_upper_.slots[s] = static_cast<uint32_t>(i + 1);  // room made for all of them above
            ++by_upper_.used;
        } else {
            case_twins_ = true;
            if (host_name(i) < host_name(by_upper_.slots[s] - 1))
                by_upper_.slots[s] = static_cast<uint32_t>(i + 1);
        }
    }
    std::lock_guard<std::mutex> hold(dos_lock_);
    dos_ready_ = false;
    std::vector<char>().swap(dos_);
    by_dos_ = Index{};
}

void DirectoryListing::need_dos_names() const
{
    if (dos_ready_.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> hold(dos_lock_);
    if (dos_ready_.load(std::memory_order_relaxed))
        return;
    // Only what is mutable changes: the DOS names and their index.
    const_cast<DirectoryListing*>(this)->make_dos_names();
    dos_ready_.store(true, std::memory_order_release);
}

// Settling, the same for every reader of the directory: plain names come
// first; an alias is kept by the first in byte order of the names whose
// round-0 alias it is, unless a plain name holds it; every other name, in
// byte order, takes the first round whose alias nobody holds yet. A name's
// alias therefore changes only while a sibling collides with it.
void DirectoryListing::make_dos_names()
{
    const std::size_t n = size();
    by_dos_.slots.assign(MIN_SLOTS, 0);
    by_dos_.used = 0;
    grow(Key::dos, n);
    dos_.assign(n * DOS_LEN, '\0');
    auto put = [&](std::size_t i, const char* name, std::size_t len) {
        std::memset(dos_.data() + i * DOS_LEN, 0, DOS_LEN);
        std::memcpy(dos_.data() + i * DOS_LEN, name, len);
    };
    // Plain names that hold their DOS name: the first in byte order of
    // those that differ only in case (so no two hold one).
    std::vector<bool> plain(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view name = host_name(i);
        if (!is_dos_name(name) || find(Key::upper, name) != i)
            continue;
        char upper[DOS_LEN];
        for (std::size_t k = 0; k < name.size(); ++k)
            upper[k] = upper_of(name[k]);
        put(i, upper, name.size());
        plain[i] = true;
        insert(Key::dos, i);
    }
    std::vector<uint32_t> losers;
    char alias[DOS_LEN];
    for (std::size_t i = 0; i < n; ++i) {
        if (plain[i])
            continue;
        put(i, alias, alias_of(host_name(i), 0, alias));
        const std::size_t s = slot_of(Key::dos, key_text(Key::dos, i));
        const uint32_t holder = by_dos_.slots[s];
        if (holder == 0) {
            by_dos_.slots[s] = static_cast<uint32_t>(i + 1);  // room made for all of them above
            ++by_dos_.used;
        } else if (plain[holder - 1] || host_name(holder - 1) < host_name(i)) {
            losers.push_back(static_cast<uint32_t>(i));
        } else {
            by_dos_.slots[s] = static_cast<uint32_t>(i + 1);
            losers.push_back(holder - 1);
        }
    }
    std::sort(losers.begin(), losers.end(), [&](uint32_t a, uint32_t b) { return host_name(a) < host_name(b); });
    for (uint32_t i : losers)
        for (unsigned round = 1;; ++round) {
            put(i, alias, alias_of(host_name(i), round, alias));
            if (find(Key::dos, key_text(Key::dos, i)) == NOT_FOUND) {
                insert(Key::dos, i);
                break;
            }
        }
}

void DirectoryListing::add(const std::string& name)
{
    if (find(Key::exact, name) != NOT_FOUND)
        return;
    const bool dos_ready = dos_ready_.load(std::memory_order_relaxed);
    const std::string upper = dos_upper(name);
    if (!settled_ || !plain_name(name) || find(Key::upper, name) != NOT_FOUND ||
        (dos_ready && find(Key::dos, upper) != NOT_FOUND)) {
        append(name);
        settled_ = false;  // it settles with its siblings
        return;
    }
    append(name);
    const std::size_t i = size() - 1;
    insert(Key::upper, i);
    if (dos_ready) {
        std::memcpy(dos_.data() + i * DOS_LEN, upper.data(), upper.size());
        insert(Key::dos, i);
    }
}

void DirectoryListing::remove(const std::string& name)
{
    const std::size_t i = find(Key::exact, name);
    if (i == NOT_FOUND)
        return;
    const bool alone = settled_ && !case_twins_ && plain_name(name);
    erase(Key::exact, i);
    if (alone) {
        // No twin shares its indexes: they lose it and keep the rest.
        erase(Key::upper, i);
        if (dos_ready_.load(std::memory_order_relaxed))
            erase(Key::dos, i);
    } else {
        settled_ = false;  // its siblings settle again
    }
    drop(i);
}

std::string DirectoryListing::host_name_of(const std::string& name) const
{
    if (find(Key::exact, name) != NOT_FOUND)
        return name;
    std::size_t i = find(Key::upper, name);
    if (i == NOT_FOUND) {
        need_dos_names();
        i = find(Key::dos, dos_upper(name));
    }
    return i == NOT_FOUND ? std::string() : std::string(host_name(i));
}

bool DirectoryListing::holds_ignoring_case(const std::string& name) const
{
    return find(Key::upper, name) != NOT_FOUND;
}

std::vector<std::size_t> DirectoryListing::matching(const std::string& pattern) const
{
    need_dos_names();
    std::vector<std::size_t> out;
    if (pattern.find_first_of("*?") == std::string::npos) {
        // Without wildcards a pattern matches the one DOS name of its fields.
        const std::size_t dos = find(Key::dos, dos_literal_name(pattern));
        if (dos != NOT_FOUND)
            out.push_back(dos);
        if (!is_dos_name(pattern)) {
            const std::string named = host_name_of(pattern);
            const std::size_t i = named.empty() ? NOT_FOUND : find(Key::exact, named);
            // The alias step of host_name_of is the DOS name's, found above.
            if (i != NOT_FOUND && dos_upper(named) == dos_upper(pattern) && i != dos)
                out.push_back(i);
        }
        return out;
    }
    const std::string fields = dos_pattern_fields(pattern);
    for (std::size_t i = 0; i < size(); ++i)
        if (dos_fields_match(fields, key_text(Key::dos, i)))
            out.push_back(i);
    return out;
}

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
