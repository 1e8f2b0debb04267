// The host layer over a real directory: what a directory search sees, and
// the file operations whose DOS rules differ from plain POSIX (delete refusing
// read-only files, moves never replacing, sharing modes as locks, the copy
// that takes a file's place).
#include "dos_host.h"
#include "host_attributes.h"
#include "owned_file.h"
#include "replace_in_place.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using kit_test::TempDir;
using kit_test::file_exists;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// Paths below are absolute host paths, which are C: paths while C: is the
// host root: no drive variable may be set before the first host call.
class NoDriveVariables : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            unsetenv((std::string("DOS_DRIVE_") + letter).c_str());
    }
};
const auto* no_drive_variables = ::testing::AddGlobalTestEnvironment(new NoDriveVariables);

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

void set_dosattrib(const std::string& path, const std::string& value)
{
    ASSERT_EQ(lsetxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0) << path;
}

// Every search result of `pattern`, in order.
std::vector<host::FindResult> search(const std::string& pattern, uint8_t mask, int* first_err = nullptr)
{
    std::vector<host::FindResult> out;
    host::FindState state;
    host::FindResult r;
    int err = host::find_first(pattern, mask, state, r);
    if (first_err != nullptr)
        *first_err = err;
    for (; err == host::DOS_OK; err = host::find_next(state, r))
        out.push_back(r);
    EXPECT_EQ(host::find_next(state, r), host::DOS_NO_MORE_FILES);
    return out;
}

std::string names_of(const std::vector<host::FindResult>& results)
{
    std::string out;
    for (const host::FindResult& r : results)
        out += (out.empty() ? "" : " ") + r.name;
    return out;
}

// A directory holding every kind of entry a search must tell apart.
class Listing : public ::testing::Test {
protected:
    TempDir dir;
    std::string root;

    void SetUp() override
    {
        root = canonical(dir.path);
        write_file(root + "/plain.txt", "12345");
        write_file(root + "/RO.TXT", "r");
        ASSERT_EQ(chmod((root + "/RO.TXT").c_str(), 0444), 0);
        write_file(root + "/hid.txt", "h");
        set_dosattrib(root + "/hid.txt", "0x22");
        write_file(root + "/sys.txt", "s");
        set_dosattrib(root + "/sys.txt", "0x24");
        write_file(root + "/hs.txt", "b");
        set_dosattrib(root + "/hs.txt", "0x26");
        write_file(root + "/noarch.txt", "n");
        set_dosattrib(root + "/noarch.txt", "0x0");
        // Samba's longer form: the hex text, a NUL, then binary data.
        write_file(root + "/samba.txt", "m");
        set_dosattrib(root + "/samba.txt", std::string("0x2\0\x03\x00\x04\xff", 8));
        ASSERT_EQ(mkdir((root + "/SubDir").c_str(), 0755), 0);
        // Case duplicates: the first in byte order ("DUP.TXT") is seen as
        // itself, the other under its alias.
        write_file(root + "/dup.txt", "lower");
        write_file(root + "/DUP.TXT", "upper!");
        // Sorted by the upper-case name: AAB.TXT before A_B.TXT, though the
        // host names sort the other way round.
        write_file(root + "/aab.txt", "");
        write_file(root + "/a_b.txt", "");
        // Never seen: links, FIFOs.
        ASSERT_EQ(symlink("plain.txt", (root + "/link.txt").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
        // Seen under aliases: names that are not 8.3; the dot file hidden.
        write_file(root + "/longfilename.txt", "");
        write_file(root + "/two.dots.txt", "");
        write_file(root + "/a b.txt", "");
        write_file(root + "/.profile", "");
    }
};

struct MaskCase {
    uint8_t mask;
    const char* want;  // the 8.3 names seen; the aliases come with them
};

// `plain` and the aliases a search with `mask` sees beside them, sorted.
std::string with_aliases(const std::string& plain, uint8_t mask)
{
    std::vector<std::string> names;
    std::string name;
    for (char c : plain + " ") {
        if (c != ' ') {
            name += c;
        } else if (!name.empty()) {
            names.push_back(name);
            name.clear();
        }
    }
    for (const char* host_name : {"dup.txt", "longfilename.txt", "two.dots.txt", "a b.txt"})
        names.push_back(host::dos_alias(host_name));
    if (mask & host::ATTR_HIDDEN)
        names.push_back(host::dos_alias(".profile"));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST_F(Listing, MaskDecidesHiddenSystemAndDirectories)
{
    const char* ordinary = "AAB.TXT A_B.TXT DUP.TXT NOARCH.TXT PLAIN.TXT RO.TXT";
    const MaskCase cases[] = {
        {0x00, ordinary},
        {0x01, ordinary},  // read-only never excludes, nor does archive
        {0x20, ordinary},
        {0x02, "AAB.TXT A_B.TXT DUP.TXT HID.TXT NOARCH.TXT PLAIN.TXT RO.TXT SAMBA.TXT"},
        {0x04, "AAB.TXT A_B.TXT DUP.TXT NOARCH.TXT PLAIN.TXT RO.TXT SYS.TXT"},
        {0x06, "AAB.TXT A_B.TXT DUP.TXT HID.TXT HS.TXT NOARCH.TXT PLAIN.TXT RO.TXT SAMBA.TXT SYS.TXT"},
        {0x10, "AAB.TXT A_B.TXT DUP.TXT NOARCH.TXT PLAIN.TXT RO.TXT SUBDIR"},
        {0x27, "AAB.TXT A_B.TXT DUP.TXT HID.TXT HS.TXT NOARCH.TXT PLAIN.TXT RO.TXT SAMBA.TXT SYS.TXT"},
        {0x37, "AAB.TXT A_B.TXT DUP.TXT HID.TXT HS.TXT NOARCH.TXT PLAIN.TXT RO.TXT SAMBA.TXT SUBDIR SYS.TXT"},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(names_of(search(root + "/*.*", c.mask)), with_aliases(c.want, c.mask)) << "mask " << int(c.mask);
}

TEST_F(Listing, ResultsCarryAttributesSizeStampAndHostName)
{
    std::map<std::string, host::FindResult> by_name;
    for (const host::FindResult& r : search(root + "/*.*", 0x37))
        by_name[r.name] = r;
    const std::map<std::string, uint8_t> want_attributes = {
        {"PLAIN.TXT", 0x20}, {"RO.TXT", 0x21}, {"HID.TXT", 0x22},    {"SYS.TXT", 0x24}, {"HS.TXT", 0x26},
        {"NOARCH.TXT", 0x00}, {"SAMBA.TXT", 0x02}, {"SUBDIR", 0x10}, {"DUP.TXT", 0x20},
    };
    for (const auto& [name, want] : want_attributes) {
        ASSERT_EQ(by_name.count(name), 1u) << name;
        EXPECT_EQ(by_name[name].attributes, want) << name;
    }
    EXPECT_EQ(by_name["DUP.TXT"].host_name, "DUP.TXT");
    EXPECT_EQ(by_name["DUP.TXT"].size, 6u);
    const host::FindResult& twin = by_name[host::dos_alias("dup.txt")];
    EXPECT_EQ(twin.host_name, "dup.txt");
    EXPECT_EQ(twin.size, 5u);
    const host::FindResult& dot_file = by_name[host::dos_alias(".profile")];
    EXPECT_EQ(dot_file.host_name, ".profile");
    EXPECT_EQ(dot_file.attributes, host::ATTR_HIDDEN | host::ATTR_ARCHIVE);
    EXPECT_EQ(by_name["PLAIN.TXT"].host_name, "plain.txt");
    EXPECT_EQ(by_name["PLAIN.TXT"].size, 5u);
    EXPECT_EQ(by_name["SUBDIR"].host_name, "SubDir");
    struct stat st {};
    ASSERT_EQ(stat((root + "/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(by_name["PLAIN.TXT"].packed_time, host::packed_from_time(st.st_mtime));
}

struct PatternCase {
    std::string pattern;  // below the listing's directory
    int want_err;
    std::string want;
};

TEST_F(Listing, PatternsFollowTheDosRuleAndIgnoreCase)
{
    const PatternCase cases[] = {
        // "*" matches only names without an extension
        {"/*", host::DOS_OK, host::dos_alias(".profile") + " SUBDIR"},
        {"/r*.t?t", host::DOS_OK, "RO.TXT"},
        {"/?_?.TXT", host::DOS_OK, "A_B.TXT"},
        {"/PLAIN.txt", host::DOS_OK, "PLAIN.TXT"},
        {"/link.txt", host::DOS_FILE_NOT_FOUND, ""},
        {"/LONGFILENAME.TXT", host::DOS_OK, host::dos_alias("longfilename.txt")},  // a host name as typed
        {"/LONGFI*.TXT", host::DOS_FILE_NOT_FOUND, ""},  // the alias keeps only two characters
        {"/nosuch.*", host::DOS_FILE_NOT_FOUND, ""},
        {"/NODIR/*.*", host::DOS_PATH_NOT_FOUND, ""},
        {"/SUBDIR/*.*", host::DOS_FILE_NOT_FOUND, ""},  // an empty directory, found regardless of case
    };
    for (const PatternCase& c : cases) {
        int err = 0;
        EXPECT_EQ(names_of(search(root + c.pattern, 0x37, &err)), c.want) << c.pattern;
        EXPECT_EQ(err, c.want_err) << c.pattern;
    }
}

TEST_F(Listing, SearchesAreIndependentSnapshots)
{
    host::FindState a, b;
    host::FindResult ra, rb;
    ASSERT_EQ(host::find_first(root + "/*.TXT", 0, a, ra), host::DOS_OK);
    ASSERT_EQ(host::find_first(root + "/P*.*", 0, b, rb), host::DOS_OK);
    EXPECT_EQ(rb.name, "PLAIN.TXT");
    // Files that come and go after a search started do not change it.
    write_file(root + "/later.txt", "");
    ASSERT_EQ(unlink((root + "/noarch.txt").c_str()), 0);
    std::string seen = ra.name;
    while (host::find_next(a, ra) == host::DOS_OK)
        seen += " " + ra.name;
    EXPECT_EQ(seen, with_aliases("AAB.TXT A_B.TXT DUP.TXT NOARCH.TXT PLAIN.TXT RO.TXT", 0));
    EXPECT_EQ(host::find_next(b, rb), host::DOS_NO_MORE_FILES);
}

// ------------------------------------------------------- file operations --

class Files : public ::testing::Test {
protected:
    TempDir dir;
    std::string root;

    void SetUp() override { root = canonical(dir.path); }
    std::string at(const std::string& name) const { return root + "/" + name; }
};

struct DeleteCase {
    const char* name;
    const char* dos_name;
    int want_err;
    const char* want_left;  // what remains in the directory
};

TEST_F(Files, DeleteRefusesReadOnlyFilesAndDirectories)
{
    const DeleteCase cases[] = {
        {"plain file, named in another case", "PLAIN.TXT", host::DOS_OK, "keep ro.txt sub"},
        {"read-only file", "RO.TXT", host::DOS_ACCESS_DENIED, "keep plain.txt ro.txt sub"},
        {"directory", "SUB", host::DOS_ACCESS_DENIED, "keep plain.txt ro.txt sub"},
        {"missing", "GONE.TXT", host::DOS_FILE_NOT_FOUND, "keep plain.txt ro.txt sub"},
        {"link: the link goes, not its target", "LINK", host::DOS_OK, "keep plain.txt ro.txt sub"},
    };
    for (const DeleteCase& c : cases) {
        TempDir d;
        write_file(d / "plain.txt", "p");
        write_file(d / "ro.txt", "r");
        write_file(d / "keep", "k");
        ASSERT_EQ(chmod((d / "ro.txt").c_str(), 0444), 0);
        ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("keep", (d / "link").c_str()), 0);
        std::string path = canonical(d.path) + "/" + c.dos_name;
        EXPECT_EQ(host::delete_file(path), c.want_err) << c.name;
        std::vector<std::string> left = kit_test::list_dir(d.path);
        left.erase(std::remove(left.begin(), left.end(), "link"), left.end());
        std::string got;
        for (const std::string& n : left)
            got += (got.empty() ? "" : " ") + n;
        EXPECT_EQ(got, c.want_left) << c.name;
        EXPECT_EQ(file_exists(d / "link"), std::string(c.dos_name) != "LINK") << c.name;
        EXPECT_EQ(read_file(d / "keep"), "k") << c.name;
    }
}

TEST_F(Files, AttributesOfNoneMakeAFileDeletable)
{
    write_file(at("locked.txt"), "x");
    ASSERT_EQ(kit_test::set_attributes_through_open_file(at("LOCKED.TXT"), host::ATTR_READ_ONLY | host::ATTR_HIDDEN), host::DOS_OK);
    uint8_t attributes = 0;
    ASSERT_EQ(host::get_attributes(at("locked.txt"), attributes), host::DOS_OK);
    EXPECT_EQ(attributes, host::ATTR_READ_ONLY | host::ATTR_HIDDEN);
    struct stat st {};
    ASSERT_EQ(stat(at("locked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(host::delete_file(at("locked.txt")), host::DOS_ACCESS_DENIED);

    ASSERT_EQ(kit_test::set_attributes_through_open_file(at("locked.txt"), 0), host::DOS_OK);
    ASSERT_EQ(host::get_attributes(at("locked.txt"), attributes), host::DOS_OK);
    EXPECT_EQ(attributes, 0);
    EXPECT_EQ(host::delete_file(at("locked.txt")), host::DOS_OK);
    EXPECT_FALSE(file_exists(at("locked.txt")));
}

// A move never replaces unless asked; the directories are opened by their
// DOS paths (in another case than on the disk).
TEST_F(Files, RenameNeverReplaces)
{
    write_file(at("a.txt"), "a");
    write_file(at("b.txt"), "b");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    int fd = -1;
    ASSERT_EQ(host::open_directory(root, fd), host::DOS_OK);
    host::File dir(fd);
    ASSERT_EQ(host::open_directory(at("SUB"), fd), host::DOS_OK);
    host::File sub(fd);
    EXPECT_EQ(host::move_at(dir.fd(), "a.txt", dir.fd(), "b.txt", false), host::DOS_FILE_EXISTS);
    EXPECT_EQ(read_file(at("a.txt")), "a");
    EXPECT_EQ(read_file(at("b.txt")), "b");
    // Across directories of one drive, under the name as written.
    EXPECT_EQ(host::move_at(dir.fd(), "a.txt", sub.fd(), "New.Txt", false), host::DOS_OK);
    EXPECT_FALSE(file_exists(at("a.txt")));
    EXPECT_EQ(read_file(at("sub/New.Txt")), "a");
    EXPECT_EQ(host::move_at(dir.fd(), "gone.txt", dir.fd(), "c.txt", false), host::DOS_FILE_NOT_FOUND);
    EXPECT_FALSE(file_exists(at("c.txt")));
}

// The copy takes the place of a regular file that may be written, never of
// a read-only file, a directory or a link, and leaves nothing behind.
TEST_F(Files, ReplaceAtPutsOneFileInAnothersPlace)
{
    write_file(at("old.zip"), "old");
    write_file(at("ro.zip"), "ro");
    ASSERT_EQ(chmod(at("ro.zip").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(at("dir.zip").c_str(), 0755), 0);
    ASSERT_EQ(symlink("old.zip", at("link.zip").c_str()), 0);
    int fd = -1;
    ASSERT_EQ(host::open_directory(root, fd), host::DOS_OK);
    host::File dir(fd);
    host::TemporaryFile temp;
    ASSERT_EQ(temp.create_at(dir.fd(), "tmXXXXXX", host::Share::deny_all), host::DOS_OK);
    ASSERT_EQ(host::write_at(temp.fd(), "new", 3, 0), 3);
    for (const char* refused : {"ro.zip", "dir.zip", "link.zip"}) {
        // Each as it is now: only what it is can refuse it.
        host::EntryStatus status;
        ASSERT_EQ(host::status_at(dir.fd(), refused, status), host::DOS_OK) << refused;
        EXPECT_EQ(temp.replace(refused, status.identity), host::DOS_ACCESS_DENIED) << refused;
        EXPECT_EQ(read_file(at(temp.name())), "new") << refused;
    }
    EXPECT_EQ(read_file(at("ro.zip")), "ro");
    struct stat st {};
    ASSERT_EQ(lstat(at("link.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    host::EntryStatus old;
    ASSERT_EQ(host::status_at(dir.fd(), "old.zip", old), host::DOS_OK);
    ASSERT_EQ(temp.replace("old.zip", old.identity), host::DOS_OK);
    EXPECT_EQ(read_file(at("old.zip")), "new");
    EXPECT_EQ(kit_test::list_dir(root), (std::vector<std::string>{"dir.zip", "link.zip", "old.zip", "ro.zip"}));
}

// The temporary copy's name: the process's six digits, then the first of
// them replaced by a..z while the name is taken, in any case spelling.
TEST_F(Files, TemporaryNameNumbersByProcessThenLetters)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", static_cast<int>(getpid() % 1000000));
    int fd = -1;
    ASSERT_EQ(host::open_directory(root, fd), host::DOS_OK);
    host::File dir(fd);
    std::vector<std::pair<std::string, host::File>> made;  // removed at the end, as their owner would
    auto create = [&](std::string& name) {
        int temp = -1;
        int err = host::create_temporary_at(dir.fd(), "tmXXXXXX", host::Share::deny_all, temp, name);
        if (err == host::DOS_OK)
            made.emplace_back(name, host::File(temp));
        return err;
    };
    std::string name;
    ASSERT_EQ(create(name), host::DOS_OK);
    EXPECT_EQ(name, std::string("tm") + digits);
    EXPECT_TRUE(file_exists(at(name)));
    ASSERT_EQ(create(name), host::DOS_OK);  // the first one is still there
    EXPECT_EQ(name, std::string("tma") + (digits + 1));
    // Taken in another case, as the first and second letters spell it.
    write_file(root + "/TMB" + (digits + 1), "");
    write_file(root + "/Tmc" + (digits + 1), "");
    ASSERT_EQ(create(name), host::DOS_OK);
    EXPECT_EQ(name, std::string("tmd") + (digits + 1));
    for (char c = 'e'; c <= 'y'; ++c)
        write_file(root + "/tm" + c + (digits + 1), "");
    write_file(root + "/TMZ" + (digits + 1), "");
    // All 27 taken: the last candidate is named, and nothing is made.
    std::size_t before = kit_test::list_dir(root).size();
    EXPECT_EQ(create(name), host::DOS_FILE_EXISTS);
    EXPECT_EQ(name, std::string("tmz") + (digits + 1));
    EXPECT_EQ(kit_test::list_dir(root).size(), before);
    for (auto& [temp_name, file] : made)
        EXPECT_EQ(host::remove_temporary_at(dir.fd(), temp_name, file.fd()), host::DOS_OK) << temp_name;
    EXPECT_EQ(kit_test::list_dir(root).size(), before - made.size());
}

TEST_F(Files, SharingModesAreLocks)
{
    write_file(at("arc.zip"), "data");
    int holder = open(at("arc.zip").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    int fd = -1;

    ASSERT_EQ(flock(holder, LOCK_SH), 0);  // another reader: deny-write still opens
    ASSERT_EQ(host::open_read(at("ARC.ZIP"), host::Share::deny_write, fd), host::DOS_OK);
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);

    ASSERT_EQ(flock(holder, LOCK_EX), 0);  // a writer's lock: nobody may open
    EXPECT_EQ(host::open_read(at("arc.zip"), host::Share::deny_write, fd), host::DOS_SHARING_VIOLATION);
    EXPECT_EQ(host::open_read(at("arc.zip"), host::Share::compat, fd), host::DOS_OK);
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);
    close(holder);

    // A new file made deny-all keeps every other sharer out until closed.
    int temp = -1;
    ASSERT_EQ(host::create_new(at("tm1"), host::Share::deny_all, temp), host::DOS_OK);
    EXPECT_EQ(host::open_read(at("tm1"), host::Share::deny_write, fd), host::DOS_SHARING_VIOLATION);
    EXPECT_EQ(host::create_new(at("TM1"), host::Share::compat, fd), host::DOS_FILE_EXISTS);
    EXPECT_EQ(host::close_file(temp), host::DOS_OK);
    EXPECT_EQ(host::open_read(at("tm1"), host::Share::deny_write, fd), host::DOS_OK);
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);
    EXPECT_EQ(host::open_read(at("missing"), host::Share::deny_write, fd), host::DOS_FILE_NOT_FOUND);
}

// The replace in place, through a directory descriptor: the pieces whose
// refusals a program cannot show on its own.
TEST_F(Files, ReplaceInPlaceThroughTheDirectory)
{
    int dir = -1;
    ASSERT_EQ(host::open_directory(root, dir), host::DOS_OK);
    write_file(at("arc.zip"), "0123456789");
    ASSERT_EQ(mkfifo(at("pipe.zip").c_str(), 0644), 0);
    int fd = -1;
    host::FileIdentity id;
    // A FIFO is refused at once, by name or through the directory.
    EXPECT_EQ(host::open_read_at(dir, "pipe.zip", host::Share::deny_write, fd, id), host::DOS_ACCESS_DENIED);
    EXPECT_EQ(host::open_read(at("pipe.zip"), host::Share::compat, fd), host::DOS_ACCESS_DENIED);

    ASSERT_EQ(host::open_read_at(dir, "arc.zip", host::Share::deny_write, fd, id), host::DOS_OK);
    EXPECT_EQ(id.size, 10u);
    mode_t old_umask = umask(0);
    int temp = -1;
    std::string temp_name;
    ASSERT_EQ(host::create_temporary_at(dir, "tmXXXXXX", host::Share::deny_all, temp, temp_name), host::DOS_OK);
    umask(old_umask);
    struct stat st {};
    ASSERT_EQ(stat(at(temp_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    uint64_t copied = 0;
    EXPECT_EQ(host::copy_file_prefix(fd, temp, 4, copied), host::DOS_OK);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(read_file(at(temp_name)), "0123");
    EXPECT_EQ(host::copy_file_prefix(fd, temp, 20, copied), host::DOS_OK);  // the source ends first
    EXPECT_EQ(copied, 10u);

    // The archive grew meanwhile: not replaced.
    write_file(at("arc.zip"), "0123456789+");
    EXPECT_EQ(host::replace_at(dir, temp_name, temp, "arc.zip", id), host::DOS_ACCESS_DENIED);
    EXPECT_EQ(read_file(at("arc.zip")), "0123456789+");
    // Another file under the temporary name is not removed.
    write_file(at("other"), "other");
    ASSERT_EQ(rename(at("other").c_str(), at(temp_name).c_str()), 0);
    EXPECT_EQ(host::remove_temporary_at(dir, temp_name, temp), host::DOS_FILE_NOT_FOUND);
    EXPECT_EQ(read_file(at(temp_name)), "other");
    EXPECT_EQ(host::close_file(temp), host::DOS_OK);
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);
    EXPECT_EQ(host::close_file(dir), host::DOS_OK);
}

// An attribute that cannot be read whole never makes a file visible.
// A sparse source: its holes stay holes in the copy (which takes no more
// room than the source's data), its data goes whole, and a prefix that
// ends in a hole still has its length.
TEST_F(Files, CopyOfAPrefixKeepsTheHolesOfASparseFile)
{
    constexpr off_t HOLE = off_t{256} << 20;
    const std::string head(4096, 'h');
    const std::string tail(8192, 't');
    int src = open(at("sparse.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(src, 0);
    ASSERT_EQ(pwrite(src, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(src, tail.data(), tail.size(), HOLE), static_cast<ssize_t>(tail.size()));
    struct stat source {};
    ASSERT_EQ(fstat(src, &source), 0);
    if (source.st_blocks * 512 > HOLE / 2)
        GTEST_SKIP() << "this file system keeps no holes";
    const uint64_t whole = static_cast<uint64_t>(HOLE) + tail.size();
    struct Case {
        uint64_t length;  // of the prefix
        std::string last;  // its last bytes
    };
    for (const Case& c : {Case{whole, tail.substr(tail.size() - 16)}, Case{static_cast<uint64_t>(HOLE) - 100, std::string(16, '\0')}}) {
        int temp = open(at("copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(temp, 0);
        uint64_t copied = 0;
        EXPECT_EQ(host::copy_file_prefix(src, temp, c.length, copied), host::DOS_OK);
        EXPECT_EQ(copied, c.length);
        struct stat made {};
        ASSERT_EQ(fstat(temp, &made), 0);
        EXPECT_EQ(static_cast<uint64_t>(made.st_size), c.length);
        EXPECT_LE(made.st_blocks, source.st_blocks + 8) << "the holes were written";
        std::string got(head.size(), '\0');
        ASSERT_EQ(pread(temp, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, head);
        std::string last(16, '\0');
        ASSERT_EQ(pread(temp, last.data(), last.size(), static_cast<off_t>(c.length - 16)), 16);
        EXPECT_EQ(last, c.last);
        close(temp);
    }
    close(src);
}

TEST_F(Files, LongDosAttributeStillHides)
{
    write_file(at("long.txt"), "l");
    ASSERT_EQ(lsetxattr(at("long.txt").c_str(), "user.DOSATTRIB", ("0x22" + std::string(400, ' ')).data(), 404, 0),
              0);
    uint8_t attributes = 0;
    ASSERT_EQ(host::get_attributes(at("long.txt"), attributes), host::DOS_OK);
    EXPECT_EQ(attributes & host::ATTR_HIDDEN, host::ATTR_HIDDEN);
}

TEST_F(Files, TimesAndModeCopyWhole)
{
    write_file(at("from"), "f");
    write_file(at("to"), "t");
    const timespec when{1234567890, 123456789};
    ASSERT_EQ(host::set_file_times(at("FROM"), when, when), host::DOS_OK);
    timespec got{};
    ASSERT_EQ(host::get_file_time(at("from"), got), host::DOS_OK);
    EXPECT_EQ(got.tv_sec, when.tv_sec);
    EXPECT_EQ(got.tv_nsec, when.tv_nsec);

    ASSERT_EQ(chmod(at("from").c_str(), 0640), 0);
    int fd = -1;
    ASSERT_EQ(host::open_directory(root, fd), host::DOS_OK);
    host::File dir(fd);
    host::FileIdentity identity;
    ASSERT_EQ(host::open_read_at(dir.fd(), "from", host::Share::compat, fd, identity), host::DOS_OK);
    host::File from(fd);
    ASSERT_EQ(host::open_read_write_at(dir.fd(), "to", fd), host::DOS_OK);
    host::File to(fd);
    EXPECT_EQ(identity.atime.tv_sec, when.tv_sec);
    ASSERT_EQ(host::copy_metadata(from.fd(), to.fd(), identity.atime), host::DOS_OK);
    struct stat st {};
    ASSERT_EQ(stat(at("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, when.tv_nsec);

    // The packed stamp of an open file is stored as given, to two seconds.
    const uint32_t stamp = host::packed_from_time(1709214359);
    ASSERT_EQ(host::set_open_file_stamp(to.fd(), stamp), host::DOS_OK);
    host::EntryStatus status;
    ASSERT_EQ(host::status_of_open(to.fd(), status), host::DOS_OK);
    EXPECT_EQ(host::packed_from_time(status.identity.mtime.tv_sec), stamp);
    ASSERT_EQ(stat(at("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, host::time_from_packed(stamp));
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(to.close(), host::DOS_OK);
}

TEST_F(Files, DirectoriesMadeAndRemovedWithDosErrors)
{
    int fd = -1;
    ASSERT_EQ(host::open_directory(root, fd), host::DOS_OK);
    host::File dir(fd);
    host::FileIdentity identity;
    ASSERT_EQ(host::make_private_directory_at(dir.fd(), "Work", fd, identity), host::DOS_OK);
    host::File work(fd);
    EXPECT_EQ(host::make_private_directory_at(dir.fd(), "Work", fd, identity), host::DOS_FILE_EXISTS);
    write_file(at("Work/x"), "");
    EXPECT_EQ(host::remove_directory(at("work")), host::DOS_ACCESS_DENIED);  // still holds a file: 5
    ASSERT_EQ(unlink(at("Work/x").c_str()), 0);
    EXPECT_EQ(host::remove_directory(at("work")), host::DOS_OK);
    EXPECT_EQ(host::remove_directory(at("work")), host::DOS_PATH_NOT_FOUND);  // absent: 3
}

// ------------------------------------------------------ owned files --

bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

TEST_F(Files, FileClosesOnceWhoeverOwnsIt)
{
    write_file(at("DATA"), "x");
    int fd = -1;
    ASSERT_EQ(host::open_read(at("DATA"), host::Share::compat, fd), host::DOS_OK);
    {
        host::File a(fd);
        host::File b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(b.fd(), fd);
        host::File c;
        c = std::move(b);
        EXPECT_TRUE(descriptor_open(fd));
    }
    EXPECT_FALSE(descriptor_open(fd));  // closed by the last owner's end

    // close() says how it went; a descriptor gone already is an error.
    ASSERT_EQ(host::open_read(at("DATA"), host::Share::compat, fd), host::DOS_OK);
    host::File f(fd);
    EXPECT_EQ(f.close(), host::DOS_OK);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.close(), host::DOS_OK);  // nothing held: nothing to fail
    host::File stale(fd);
    EXPECT_EQ(stale.close(), host::DOS_INVALID_HANDLE);
}

TEST_F(Files, TemporaryFileIsRemovedUnlessCommitted)
{
    int dir_fd = -1;
    ASSERT_EQ(host::open_directory(root, dir_fd), host::DOS_OK);
    host::File dir(dir_fd);
    write_file(at("ARC.ZIP"), "old");
    int archive = -1;
    host::FileIdentity identity;
    ASSERT_EQ(host::open_read_at(dir.fd(), "ARC.ZIP", host::Share::compat, archive, identity), host::DOS_OK);
    host::File archive_file(archive);

    // Dropped: removed, descriptor closed.
    int temp_fd = -1;
    {
        host::TemporaryFile temp;
        ASSERT_EQ(temp.create_at(dir.fd(), "tmXXXXXX", host::Share::deny_all), host::DOS_OK);
        temp_fd = temp.fd();
        EXPECT_TRUE(file_exists(at(temp.name())));
    }
    EXPECT_EQ(kit_test::list_dir(root), std::vector<std::string>{"ARC.ZIP"});
    EXPECT_FALSE(descriptor_open(temp_fd));

    // Closed before its replace: it can never take the archive's place, so
    // it goes with the close.
    {
        host::TemporaryFile temp;
        ASSERT_EQ(temp.create_at(dir.fd(), "tmXXXXXX", host::Share::deny_all), host::DOS_OK);
        EXPECT_EQ(temp.close(), host::DOS_OK);
        EXPECT_EQ(kit_test::list_dir(root), std::vector<std::string>{"ARC.ZIP"});
        EXPECT_NE(temp.replace("ARC.ZIP", identity), host::DOS_OK);
    }

    // Put in place: kept, the archive's name holds it.
    {
        host::TemporaryFile temp;
        ASSERT_EQ(temp.create_at(dir.fd(), "tmXXXXXX", host::Share::deny_all), host::DOS_OK);
        ASSERT_EQ(host::write_at(temp.fd(), "new", 3, 0), 3);
        EXPECT_EQ(temp.replace("ARC.ZIP", identity), host::DOS_OK);
        EXPECT_TRUE(temp.committed());
        EXPECT_FALSE(temp.is_open());
    }
    EXPECT_EQ(kit_test::list_dir(root), std::vector<std::string>{"ARC.ZIP"});
    EXPECT_EQ(read_file(at("ARC.ZIP")), "new");

    // A new file by DOS path: deleted when dropped, even after its close;
    // kept once committed.
    {
        host::TemporaryFile made;
        ASSERT_EQ(made.create(at("COPY.TXT"), host::Share::compat), host::DOS_OK);
        EXPECT_EQ(made.close(), host::DOS_OK);
        EXPECT_TRUE(file_exists(at("COPY.TXT")));
    }
    EXPECT_FALSE(file_exists(at("COPY.TXT")));
    {
        host::TemporaryFile made;
        ASSERT_EQ(made.create(at("COPY.TXT"), host::Share::compat), host::DOS_OK);
        host::TemporaryFile moved(std::move(made));
        EXPECT_EQ(moved.close(), host::DOS_OK);
        moved.commit();
    }
    EXPECT_TRUE(file_exists(at("COPY.TXT")));
}

}  // namespace
