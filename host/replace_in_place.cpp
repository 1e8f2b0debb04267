// Replacing a file in place: the temporary copy made beside it in the same
// directory (guarded, so that a signal takes it away with the process), its
// data and metadata copied over, and the one rename that puts it in the
// file's place; and the guard that removes a file being made unless it was
// kept.
#include "replace_in_place.h"
#include "dos_host.h"
#include "host_internal.h"
#include "owned_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace host {

namespace {

// The first this many letters of a name are looked up in each of their
// case spellings (2 to the power of their count), so that a name taken in
// another case counts as taken without a read of the directory, which for
// a large directory costs far more than a few lookups.
constexpr std::size_t MAX_SPELLED_LETTERS = 4;

// Where the ASCII letters of `name` are, the first `limit` of them.
std::vector<std::size_t> letter_positions(const std::string& name, std::size_t limit)
{
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < name.size() && letters.size() < limit; ++i)
        if ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z'))
            letters.push_back(i);
    return letters;
}

// True when `exists` says yes to one of the spellings of `name` that the
// letters at `letters` take in lower and upper case (2 to their count).
template <typename Exists>
bool some_spelling_exists(const std::string& name, const std::vector<std::size_t>& letters, Exists exists)
{
    for (unsigned spelling = 0; spelling < (1u << letters.size()); ++spelling) {
        std::string spelled = name;
        for (std::size_t j = 0; j < letters.size(); ++j) {
            char c = spelled[letters[j]] | 0x20;
            spelled[letters[j]] = (spelling >> j & 1u) != 0 ? static_cast<char>(c - 0x20) : c;
        }
        if (exists(spelled))
            return true;
    }
    return false;
}

// The name a temporary copy is given: `base` and the six digits of the
// process, then the first digit replaced by a..z while `taken` says the
// name is.
template <typename Taken>
std::string first_free_name(const std::string& base, Taken taken)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06ld", static_cast<long>(getpid() % 1000000));
    std::string candidate = base + digits;
    for (char first = 'a'; taken(candidate) && first <= 'z'; ++first)
        candidate = base + first + (digits + 1);
    return candidate;
}

// The temporary copies that a signal must take away with the process: the
// directory descriptor and the name of each, kept in a fixed table where a
// signal handler may read them without allocating. A slot is armed and
// disarmed only with the guarded signals held back.
struct TemporaryGuard {
    volatile sig_atomic_t armed = 0;
    int dir_fd = -1;
    char name[NAME_MAX + 1] = {};
    // What was made, so that its removal can tell it without asking the
    // descriptor again.
    dev_t device = 0;
    ino_t inode = 0;
};
TemporaryGuard temporary_guards[MAX_GUARDED_TEMPORARIES];

TemporaryGuard* free_guard()
{
    for (TemporaryGuard& g : temporary_guards)
        if (g.armed == 0)
            return &g;
    return nullptr;
}

// The armed guard of a copy, or none.
TemporaryGuard* find_guard(int dir_fd, const std::string& name)
{
    for (TemporaryGuard& g : temporary_guards)
        if (g.armed != 0 && g.dir_fd == dir_fd && name == g.name)
            return &g;
    return nullptr;
}

// Only the guard of that copy goes; others of the batch stay armed.
void disarm_guard(int dir_fd, const std::string& name)
{
    if (TemporaryGuard* guard = find_guard(dir_fd, name))
        guard->armed = 0;
}

const int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void remove_temporary_on_signal(int sig)
{
    int saved = errno;
    for (const TemporaryGuard& g : temporary_guards)
        if (g.armed != 0)
            unlinkat(g.dir_fd, g.name, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered, by its default action, when the handler returns
    errno = saved;
}

sigset_t guarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : GUARDED_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// Once per process; a signal ignored at start (nohup) stays ignored.
void install_temporary_guard()
{
    static const bool installed = [] {
        for (int sig : GUARDED_SIGNALS) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
                continue;
            struct sigaction sa {};
            sa.sa_handler = remove_temporary_on_signal;
            sa.sa_mask = guarded_set();
            sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The guarded signals held back while the guard and the file system
// change together.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t set = guarded_set();
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// True when `name` in `dir_fd` is taken in any case spelling of its first
// MAX_SPELLED_LETTERS letters.
bool taken_at(int dir_fd, const std::string& name)
{
    return some_spelling_exists(name, letter_positions(name, MAX_SPELLED_LETTERS), [&](const std::string& spelled) {
        struct stat st {};
        return sys().fstatat(dir_fd, spelled.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    });
}

constexpr std::size_t FALLBACK_BLOCK = 16384;

// The rest of a copy through a buffer, from `done` on.
int copy_through_buffer(int from, int to, uint64_t length, uint64_t& done)
{
    static unsigned char buffer[FALLBACK_BLOCK];
    while (done < length) {
        std::size_t want = static_cast<std::size_t>(length - done < FALLBACK_BLOCK ? length - done : FALLBACK_BLOCK);
        long long got = read_at(from, buffer, want, done);
        if (got < 0)
            return DOS_READ_FAULT;
        if (got == 0)
            return DOS_OK;  // the source ended
        long long put = write_at(to, buffer, static_cast<std::size_t>(got), done);
        if (put < 0)
            return dos_error_from_errno(errno, FailedStep::write);
        if (put != got)
            return DOS_DISK_FULL;  // the disk took no more
        done += static_cast<uint64_t>(got);
    }
    return DOS_OK;
}

// The names of a file's extended attributes, each ending in a NUL; false
// when they cannot be read whole. A file system without them has none.
bool attribute_names(int fd, std::vector<char>& names, ssize_t& list_len)
{
    list_len = sys().flistxattr(fd, nullptr, 0);
    if (list_len < 0) {
        list_len = 0;
        return errno == ENOTSUP;
    }
    names.assign(static_cast<std::size_t>(list_len) + 1, '\0');
    list_len = sys().flistxattr(fd, names.data(), names.size());
    return list_len >= 0;  // else changed meanwhile: not known to be whole
}

bool has_name(const std::vector<char>& names, ssize_t list_len, const char* name)
{
    for (ssize_t at = 0; at < list_len; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1)
        if (std::strcmp(names.data() + at, name) == 0)
            return true;
    return false;
}

// POSIX ACLs as the kernel keeps them in system.posix_acl_access: a
// version word, then entries of a tag (16-bit), permissions (16-bit) and an
// id (32-bit).
constexpr const char* ACL_ACCESS = "system.posix_acl_access";
constexpr std::size_t ACL_HEADER_LEN = 4;
constexpr std::size_t ACL_ENTRY_LEN = 2 + 2 + 4;
constexpr std::size_t ACL_ENTRY_PERM = 2;
constexpr uint16_t ACL_GROUP_OBJ = 0x04;
constexpr uint16_t ACL_MASK = 0x10;

uint16_t acl_tag(const std::vector<char>& acl, std::size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8);
}

// The owning group's rights taken out of an ACL of `len` bytes, for a copy
// that cannot keep that group; `has_mask` tells whether the ACL has a mask,
// which the mode's group bits then stand for.
void clear_owning_group(std::vector<char>& acl, std::size_t len, bool& has_mask)
{
    for (std::size_t at = ACL_HEADER_LEN; at + ACL_ENTRY_LEN <= len; at += ACL_ENTRY_LEN) {
        if (acl_tag(acl, at) == ACL_GROUP_OBJ)
            acl[at + ACL_ENTRY_PERM] = acl[at + ACL_ENTRY_PERM + 1] = 0;
        if (acl_tag(acl, at) == ACL_MASK)
            has_mask = true;
    }
}

// True when `to` holds the attribute `name` with the value `value` of
// `len` bytes already: a security label the system gave the new file.
bool holds_value(int to, const char* name, const std::vector<char>& value, std::size_t len)
{
    std::vector<char> held(len + 1);
    ssize_t n = sys().fgetxattr(to, name, held.data(), held.size());
    return n >= 0 && static_cast<std::size_t>(n) == len && std::memcmp(held.data(), value.data(), len) == 0;
}

// Every attribute of `from` that this process sees, onto `to`; with
// `drop_group`, the ACL without the owning group's rights (`acl_mask` then
// tells whether it has a mask). One that cannot be set is not dropped
// silently: a security.* attribute, which only a privileged process may
// set, fails the copy unless `to` has the same value already. (Those of
// trusted.* are not seen at all by a process without that privilege.)
int copy_extended_attributes(int from, int to, bool drop_group, bool& acl_mask)
{
    std::vector<char> names;
    ssize_t list_len = 0;
    if (!attribute_names(from, names, list_len))
        return DOS_ACCESS_DENIED;
    // What the copy has and the archive has not goes first: a directory's
    // default ACL, inherited by the new file, would otherwise widen who may
    // read the archive once the archive's mode is put on it.
    std::vector<char> inherited;
    ssize_t inherited_len = 0;
    if (!attribute_names(to, inherited, inherited_len))
        return DOS_ACCESS_DENIED;
    for (ssize_t at = 0; at < inherited_len; at += static_cast<ssize_t>(std::strlen(inherited.data() + at)) + 1) {
        const char* name = inherited.data() + at;
        if (!has_name(names, list_len, name) && sys().fremovexattr(to, name) != 0)
            return DOS_ACCESS_DENIED;
    }
    std::vector<char> value;
    for (ssize_t at = 0; at < list_len; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        ssize_t len = sys().fgetxattr(from, name, nullptr, 0);
        if (len < 0)
            return DOS_ACCESS_DENIED;
        value.resize(static_cast<std::size_t>(len) + 1);
        len = sys().fgetxattr(from, name, value.data(), value.size());
        if (len < 0)
            return DOS_ACCESS_DENIED;
        if (drop_group && std::strcmp(name, ACL_ACCESS) == 0)
            clear_owning_group(value, static_cast<std::size_t>(len), acl_mask);
        if (sys().fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0 &&
            !holds_value(to, name, value, static_cast<std::size_t>(len)))
            return DOS_ACCESS_DENIED;
    }
    return DOS_OK;
}

}  // namespace

int create_temporary_at(int dir_fd, const std::string& name_template, Share share, int& fd, std::string& name)
{
    const std::size_t XS = 6;
    if (name_template.size() < XS || name_template.compare(name_template.size() - XS, XS, "XXXXXX") != 0 ||
        name_template.size() > NAME_MAX)
        return DOS_ACCESS_DENIED;
    install_temporary_guard();
    ignore_file_size_signal();
    name = first_free_name(name_template.substr(0, name_template.size() - XS),
                           [&](const std::string& n) { return taken_at(dir_fd, n); });
    if (taken_at(dir_fd, name))
        return DOS_FILE_EXISTS;  // every candidate is taken
    int f = -1;
    {
        SignalsHeld held;
        TemporaryGuard* guard = free_guard();
        if (guard == nullptr)
            return DOS_TOO_MANY_OPEN_FILES;  // no copy is made that a signal would leave behind
        f = sys().openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f < 0)
            return dos_error_from_errno(errno);
        struct stat st {};
        if (sys().fstat(f, &st) != 0) {
            int err = dos_error_from_errno(errno);
            (void)sys().unlinkat(dir_fd, name.c_str(), 0);  // made by us just now, exclusively
            (void)sys().close(f);  // the failed fstat is what is reported
            return err;
        }
        guard->dir_fd = dir_fd;
        std::memcpy(guard->name, name.c_str(), name.size() + 1);
        guard->device = st.st_dev;
        guard->inode = st.st_ino;
        guard->armed = 1;
    }
    File made(f);
    int err = take_share_lock(made.fd(), share);
    if (err != DOS_OK) {
        (void)remove_temporary_at(dir_fd, name, made.fd());  // ours, just made; the lock's failure is reported
        return err;
    }
    fd = made.release();
    return DOS_OK;
}

int remove_temporary_at(int dir_fd, const std::string& name, int fd)
{
    SignalsHeld held;
    struct stat mine {};
    struct stat named {};
    // The guarded copy is known by what was made; another by its descriptor.
    if (TemporaryGuard* guard = find_guard(dir_fd, name)) {
        guard->armed = 0;
        mine.st_dev = guard->device;
        mine.st_ino = guard->inode;
    } else if (sys().fstat(fd, &mine) != 0) {
        return DOS_FILE_NOT_FOUND;
    }
    if (sys().fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, named))
        return DOS_FILE_NOT_FOUND;  // not ours any more: left to whoever put it there
    if (sys().unlinkat(dir_fd, name.c_str(), 0) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

namespace {

// Bytes [done, end) of `from` to the same offsets of `to`: in the kernel
// where it can, else (or from where the kernel stopped) through a buffer.
int copy_range(int from, int to, uint64_t end, uint64_t& done)
{
    // One call per gigabyte at most; the kernel may do less per call.
    const uint64_t MAX_CALL = uint64_t{1} << 30;
    while (done < end) {
        loff_t in_off = static_cast<loff_t>(done);
        loff_t out_off = static_cast<loff_t>(done);
        std::size_t want = static_cast<std::size_t>(end - done < MAX_CALL ? end - done : MAX_CALL);
        ssize_t n = retry_interrupted([&] { return sys().copy_file_range(from, &in_off, to, &out_off, want, 0); });
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && dos_error_from_errno(errno, FailedStep::write) == DOS_DISK_FULL)
            return DOS_DISK_FULL;
        // Not supported here (EXDEV, EOPNOTSUPP, ENOSYS, EINVAL), an end
        // of the source, or a fault that only separate reads and writes
        // can tell apart: the buffer goes on from where the kernel stopped.
        break;
    }
    return copy_through_buffer(from, to, end, done);
}

// Where the data of `from` at or after `at` begins and ends, as the file
// system tells (SEEK_DATA, SEEK_HOLE): false when nothing but a hole
// follows `at`. One that cannot tell has data everywhere.
bool next_data(int from, uint64_t at, uint64_t limit, uint64_t& begin, uint64_t& end)
{
    off_t data = sys().lseek(from, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO)
        return false;
    if (data < 0) {
        begin = at;
        end = limit;
        return true;
    }
    off_t hole = sys().lseek(from, data, SEEK_HOLE);
    begin = static_cast<uint64_t>(data) < limit ? static_cast<uint64_t>(data) : limit;
    end = hole < 0 || static_cast<uint64_t>(hole) > limit ? limit : static_cast<uint64_t>(hole);
    return begin < limit;
}

}  // namespace

int copy_file_prefix(int from, int to, uint64_t length, uint64_t& copied)
{
    ignore_file_size_signal();
    // Data goes as data; a hole stays a hole in the copy (which starts
    // empty), so that a sparse archive takes no more room copied.
    struct stat st {};
    const uint64_t size = sys().fstat(from, &st) == 0 ? static_cast<uint64_t>(st.st_size) : length;
    const uint64_t limit = size < length ? size : length;
    uint64_t done = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
    while (done < limit && next_data(from, done, limit, begin, end)) {
        done = begin;
        int err = copy_range(from, to, end, done);
        if (err != DOS_OK || done < end) {
            copied = done;
            return err;  // the source ended, or the copy failed
        }
    }
    // A hole up to the end: the copy's last byte written, so that it has
    // its length.
    if (done < limit) {
        static const unsigned char zero = 0;
        long long put = write_at(to, &zero, 1, limit - 1);
        if (put != 1) {
            copied = done;
            return put < 0 ? dos_error_from_errno(errno, FailedStep::write) : DOS_DISK_FULL;
        }
        done = limit;
    }
    // The source may have grown since it was measured: what lies past
    // `limit`, up to `length`, goes as before.
    int err = limit < length ? copy_range(from, to, length, done) : DOS_OK;
    copied = done;
    return err;
}

int copy_metadata(int from, int to, const timespec& atime)
{
    struct stat st {};
    if (sys().fstat(from, &st) != 0)
        return dos_error_from_errno(errno);
    // Owner and group where this process may give them; the group alone
    // when the owner cannot be. Before the attributes and the mode, which a
    // change of owner may clear. A failure of another kind (an I/O error)
    // is one.
    mode_t mode = st.st_mode & 07777;
    if (sys().fchown(to, st.st_uid, st.st_gid) != 0) {
        if (!may_not_give_owner(errno))
            return DOS_ACCESS_DENIED;
        if (sys().fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && !may_not_give_owner(errno))
            return DOS_ACCESS_DENIED;
    }
    // What the copy came to: under another owner it would take the
    // archive from its owner, which only the owner (or root) may do. A
    // file system without owners shows the same one for both.
    struct stat made {};
    if (sys().fstat(to, &made) != 0)
        return dos_error_from_errno(errno);
    if (made.st_uid != st.st_uid)
        return DOS_ACCESS_DENIED;
    // In another group the copy keeps no rights meant for the archive's:
    // its group bits go, or with an ACL the owning group's entry, the mask
    // (which the group bits then are) and named entries staying.
    const bool drop_group = made.st_gid != st.st_gid;
    bool acl_mask = false;
    int err = copy_extended_attributes(from, to, drop_group, acl_mask);
    if (err != DOS_OK)
        return err;
    if (drop_group)
        mode &= ~static_cast<mode_t>(acl_mask ? S_ISGID : (S_IRWXG | S_ISGID));
    if (sys().fchmod(to, mode) != 0)
        return dos_error_from_errno(errno);
    const timespec times[2] = {atime, st.st_mtim};
    if (sys().futimens(to, times) != 0)
        return dos_error_from_errno(errno);
    return DOS_OK;
}

namespace {

// True when the file open as `fd` is append-only or immutable: it cannot
// be renamed over, or nothing can be renamed out of it (a directory).
bool refuses_rename(int fd)
{
    int flags = 0;
    return sys().get_inode_flags(fd, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

}  // namespace

int may_replace_at(int dir_fd, const std::string& host_name, int fd)
{
    struct stat st {};
    if (sys().fstat(fd, &st) != 0)
        return dos_error_from_errno(errno);
    if (is_read_only_file(st))
        return DOS_ACCESS_DENIED;
    // Rights as an open for writing would meet them: mode and ACL for this
    // process's user and groups, a read-only mount, an immutable file.
    if (sys().faccessat(dir_fd, host_name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return DOS_ACCESS_DENIED;
    // A directory held open only by path (it could not be read) tells no
    // flags: the rename then finds out.
    if (refuses_rename(fd) || refuses_rename(dir_fd))
        return DOS_ACCESS_DENIED;
    // In a sticky directory a name that another user holds may be renamed
    // over only by that user, the directory's owner or a privileged
    // process, however the file's own mode reads.
    struct stat dir {};
    if (sys().fstat(dir_fd, &dir) != 0)
        return dos_error_from_errno(errno);
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && me != st.st_uid && me != dir.st_uid)
        return DOS_ACCESS_DENIED;
    return DOS_OK;
}

int replace_at(int dir_fd, const std::string& temp_name, int temp_fd, const std::string& name,
               const FileIdentity& original)
{
    struct stat copy {};
    struct stat named_copy {};
    struct stat target {};
    if (sys().fstat(temp_fd, &copy) != 0 || sys().fstatat(dir_fd, temp_name.c_str(), &named_copy, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(copy, named_copy))
        return DOS_ACCESS_DENIED;
    if (sys().fstatat(dir_fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    if (!S_ISREG(target.st_mode) || is_read_only_file(target) || !unchanged(original, identity_of(target)))
        return DOS_ACCESS_DENIED;
    SignalsHeld held;
    // Exchanged, not renamed over: if another process put a file under the
    // name since the check above (an archiver's own write-then-rename), it
    // comes out under the temporary name and is put back.
    if (sys().renameat2(dir_fd, temp_name.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat swapped {};
        struct stat placed {};
        // The rename itself moved the old archive's change time: the rest
        // of its identity tells it.
        if (sys().fstatat(dir_fd, temp_name.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_data(original, identity_of(swapped)) ||
            sys().fstatat(dir_fd, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(placed, copy)) {
            // Put back; should even that fail, both files still have names.
            (void)sys().renameat2(dir_fd, temp_name.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE);
            return DOS_ACCESS_DENIED;
        }
        disarm_guard(dir_fd, temp_name);
        // The old archive, now under the temporary name, goes; the caller's
        // descriptor keeps it until it is released. Should the unlink fail,
        // the archive is replaced all the same and the old one keeps that name.
        (void)sys().unlinkat(dir_fd, temp_name.c_str(), 0);
        return DOS_OK;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return dos_error_from_errno(errno);
    // A file system without exchanging renames: replaced in one rename.
    if (sys().renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0)
        return dos_error_from_errno(errno);
    disarm_guard(dir_fd, temp_name);
    return DOS_OK;
}

// ------------------------------------------------- the guard of a new file --

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), dir_fd_(other.dir_fd_),
      guarded_(other.guarded_), committed_(other.committed_)
{
    other.guarded_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        dir_fd_ = other.dir_fd_;
        guarded_ = other.guarded_;
        committed_ = other.committed_;
        other.guarded_ = false;
    }
    return *this;
}

int TemporaryFile::create_at(int dir_fd, const std::string& name_template, Share share)
{
    discard();
    int fd = -1;
    std::string name;
    int err = create_temporary_at(dir_fd, name_template, share, fd, name);
    name_ = name;  // also the name tried, for the message of a failure
    if (err != DOS_OK)
        return err;
    file_.reset(fd);
    name_ = name;
    dir_fd_ = dir_fd;
    guarded_ = true;
    committed_ = false;
    return DOS_OK;
}

int TemporaryFile::create(const std::string& dos_path, Share share)
{
    discard();
    int fd = -1;
    int err = create_new(dos_path, share, fd);
    if (err != DOS_OK)
        return err;
    file_.reset(fd);
    name_ = dos_path;
    dir_fd_ = -1;
    guarded_ = true;
    committed_ = false;
    return DOS_OK;
}

int TemporaryFile::close() noexcept
{
    if (guarded_ && !committed_ && dir_fd_ >= 0 && file_.is_open()) {
        (void)remove_temporary_at(dir_fd_, name_, file_.fd());  // not ours any more, or gone: nothing to do
        guarded_ = false;
    }
    return file_.close();
}

int TemporaryFile::replace(const std::string& target, const FileIdentity& original)
{
    if (!guarded_ || committed_ || dir_fd_ < 0 || !file_.is_open())
        return DOS_INVALID_HANDLE;
    int err = replace_at(dir_fd_, name_, file_.fd(), target, original);
    if (err != DOS_OK)
        return err;
    committed_ = true;
    return file_.close();
}

void TemporaryFile::discard() noexcept
{
    if (guarded_ && !committed_) {
        if (dir_fd_ >= 0) {
            if (file_.is_open())
                (void)remove_temporary_at(dir_fd_, name_, file_.fd());  // a name no longer ours is left alone
        } else {
            (void)delete_file(name_);  // best effort: the failure that brought us here is the one reported
        }
    }
    guarded_ = false;
    file_.reset();
}

}  // namespace host
