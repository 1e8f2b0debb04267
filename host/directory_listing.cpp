// A directory's listing: each name kept once, its DOS name, and the indexes
// that find a name by itself, by its upper case and by its DOS name; how the
// DOS names are settled among siblings, and how a listing follows a name
// added or gone without being read again.
#include "dos_host.h"
#include "host_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace host
