// Directory search and attributes: what a DOS directory listing shows of a
// host directory.
#include "dos_host.h"
#include "host_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace host {

namespace {

// Hidden, system and archive are kept as text in this extended attribute,
// "0x" and the bits in hex, the form that file servers and emulators read.
constexpr const char* DOSATTRIB = "user.DOSATTRIB";
constexpr uint8_t XATTR_BITS = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

uint8_t attributes_of(const std::string& host_path, const struct stat& st)
{
    uint8_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= ATTR_DIRECTORY;
    else if ((st.st_mode & S_IWUSR) == 0)
        attr |= ATTR_READ_ONLY;
    char value[256];
    ssize_t len = sys().lgetxattr(host_path.c_str(), DOSATTRIB, value, sizeof value - 1);
    if (len < 0 && errno == ERANGE) {
        // Too long for this buffer: the value as a whole, whatever its size.
        std::vector<char> whole;
        for (int tries = 0; tries < 4 && len < 0 && errno == ERANGE; ++tries) {
            ssize_t need = sys().lgetxattr(host_path.c_str(), DOSATTRIB, nullptr, 0);
            if (need < 0)
                break;
            whole.assign(static_cast<std::size_t>(need) + 1, '\0');
            len = sys().lgetxattr(host_path.c_str(), DOSATTRIB, whole.data(), whole.size() - 1);
        }
        if (len >= 0) {
            whole[static_cast<std::size_t>(len)] = '\0';
            return static_cast<uint8_t>(attr | (std::strtoul(whole.data(), nullptr, 16) & XATTR_BITS));
        }
    }
    if (len < 0) {
        // No attribute, or none on this file system: an ordinary file. One
        // that is there but cannot be read may hide the file, so it does,
        // unless the file itself cannot be read by this process either (the
        // attribute needs the same right): such a file is found, and the
        // program that opens it says that it cannot.
        const int err = errno;
        if (err != ENODATA && err != ENOTSUP &&
            !((err == EACCES || err == EPERM) && S_ISREG(st.st_mode) &&
              sys().faccessat(AT_FDCWD, host_path.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0))
            return static_cast<uint8_t>(attr | ATTR_HIDDEN | ATTR_SYSTEM);
        if (!S_ISDIR(st.st_mode))
            attr |= ATTR_ARCHIVE;
        return attr;
    }
    value[len] = '\0';  // a longer binary form carries the hex text up to a NUL
    unsigned long bits = std::strtoul(value, nullptr, 16);
    return static_cast<uint8_t>(attr | (bits & XATTR_BITS));
}

int stat_path(const std::string& dos_path, std::string& host_path, struct stat& st)
{
    int err = resolve_path(dos_path, host_path);
    if (err != DOS_OK)
        return err;
    if (sys().lstat(host_path.c_str(), &st) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

}  // namespace

namespace {

// The search of find_first: each name that `pattern` matches and `mask`
// lets through given to `take(listing, index, status, attributes)`, in no
// order. An upper-case 8.3 name on the disk as written holds that DOS name
// itself (it is the first in byte order of the names that differ from it
// only in case, and no alias is given a name one holds), and no other
// entry can: it is found without reading the directory, in a listing of
// its own.
template <typename Take>
int search(const std::string& pattern, uint8_t mask, Take take)
{
    std::string dir_path;
    std::string wildcard;
    int err = resolve_parent(pattern, dir_path, wildcard);
    if (err != DOS_OK)
        return DOS_PATH_NOT_FOUND;
    const uint8_t excluding = (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~mask;
    const std::string prefix = dir_path == "/" ? std::string() : dir_path;
    // The entry `i` of `listing` as the search shows it, unless the mask
    // excludes it; false when the name holds no file or directory.
    auto consider = [&](const Listing& listing, std::size_t i) {
        const std::string path = prefix + "/" + std::string(listing->host_name(i));
        struct stat st {};
        if (sys().lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return false;
        uint8_t attributes = attributes_of(path, st);
        if (listing->host_name(i)[0] == '.')
            attributes |= ATTR_HIDDEN;  // dot files are hidden, as file servers show them
        if ((attributes & excluding) == 0)
            take(listing, i, st, attributes);
        return true;
    };
    if (wildcard.find_first_of("*?") == std::string::npos && is_dos_name(wildcard) && dos_upper(wildcard) == wildcard) {
        const Listing alone = std::make_shared<DirectoryListing>(std::vector<std::string>{wildcard});
        if (consider(alone, 0))
            return DOS_OK;
    }
    Listing listing;
    err = listing_of(dir_path, listing);
    if (err != DOS_OK)
        return err;
    // A name without wildcards that is no 8.3 name may also be a host name,
    // as a user types it; an 8.3 name keeps the DOS meaning alone.
    for (std::size_t i : listing->matching(wildcard))
        (void)consider(listing, i);
    return DOS_OK;
}

}  // namespace

int find_first(const std::string& pattern, uint8_t mask, FindState& state, FindResult& out)
{
    state.entries.clear();
    state.next = 0;
    int err = search(pattern, mask, [&](const Listing& listing, std::size_t i, const struct stat& st, uint8_t attributes) {
        FindResult r;
        r.attributes = attributes;
        r.name = listing->dos_name(i);
        r.host_name = listing->host_name(i);
        r.size = static_cast<uint64_t>(st.st_size);
        r.packed_time = packed_from_time(st.st_mtime);
        state.entries.push_back(std::move(r));
    });
    if (err != DOS_OK)
        return err;
    std::sort(state.entries.begin(), state.entries.end(),
              [](const FindResult& a, const FindResult& b) { return a.name < b.name; });
    if (state.entries.empty())
        return DOS_FILE_NOT_FOUND;
    return find_next(state, out);
}

int find_all(const std::string& pattern, uint8_t mask, FoundNames& out)
{
    out.listing.reset();
    out.found.clear();
    int err = search(pattern, mask, [&](const Listing& listing, std::size_t i, const struct stat&, uint8_t) {
        out.listing = listing;
        out.found.push_back(static_cast<uint32_t>(i));
    });
    if (err != DOS_OK)
        return err;
    const DirectoryListing* listing = out.listing.get();
    std::sort(out.found.begin(), out.found.end(),
              [listing](uint32_t a, uint32_t b) { return listing->dos_name(a) < listing->dos_name(b); });
    out.found.shrink_to_fit();
    return out.found.empty() ? DOS_FILE_NOT_FOUND : DOS_OK;
}

int find_next(FindState& state, FindResult& out)
{
    if (state.next >= state.entries.size())
        return DOS_NO_MORE_FILES;
    out = state.entries[state.next++];
    return DOS_OK;
}

int get_attributes(const std::string& dos_path, uint8_t& attributes)
{
    std::string path;
    struct stat st {};
    int err = stat_path(dos_path, path, st);
    if (err != DOS_OK)
        return err;
    attributes = attributes_of(path, st);
    return DOS_OK;
}

int set_open_file_attributes(int fd, uint8_t attributes)
{
    struct stat st {};
    if (sys().fstat(fd, &st) != 0)
        return dos_error_from_errno(errno);
    bool is_file = S_ISREG(st.st_mode);
    if (is_file && !(attributes & ATTR_READ_ONLY) && !(st.st_mode & S_IWUSR))
        if (sys().fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0)
            return dos_error_from_errno(errno);
    char value[8];
    std::snprintf(value, sizeof value, "0x%x", static_cast<unsigned>(attributes & XATTR_BITS));
    if (sys().fsetxattr(fd, DOSATTRIB, value, std::strlen(value), 0) != 0 && (attributes & (ATTR_HIDDEN | ATTR_SYSTEM)))
        return DOS_ACCESS_DENIED;  // only the archive bit may go unkept
    if (is_file && (attributes & ATTR_READ_ONLY))
        if (sys().fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(0222)) != 0)
            return dos_error_from_errno(errno);
    return DOS_OK;
}

}  // namespace host
