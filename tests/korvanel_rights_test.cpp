// korvanel within the rights of whoever runs it: other users' archives,
// ACLs, file systems without owners, append-only directories and
// read-only media. The program runs as a process, as a second user through
// setpriv where the case needs one (which needs root to set up).
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using kit_test::ProcessResult;
using kit_test::TempDir;
using kit_test::korvanel;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::stripped;
using kit_test::write_file;

namespace {

const std::string& BANNER = kit_test::KORVANEL_BANNER;

// Users and a group that exist nowhere but in these tests.
constexpr uid_t RUNNER = 4601;
constexpr uid_t OTHER = 4602;
constexpr uid_t NAMED = 4603;
constexpr gid_t SHARED = 4610;

std::string archive(const std::string& comment = "an archive comment")
{
    return kit_test::build_zip({{"readme.txt", "hello, world\n", "", ""}}, comment);
}

// korvanel as `uid`, its group `gid`, in the supplementary groups `groups`.
std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::string& groups = "")
{
    std::vector<std::string> w = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid)};
    if (groups.empty())
        w.push_back("--clear-groups");
    else
        w.push_back("--groups=" + groups);
    w.push_back("--");
    return w;
}

#define REQUIRE_ROOT_AND_SETPRIV()                                                 \
    do {                                                                           \
        if (geteuid() != 0)                                                        \
            GTEST_SKIP() << "needs root to set up another user's files";           \
        KIT_REQUIRE_TOOL("setpriv");                                               \
        KIT_REQUIRE_PROGRAMS_FOR_OTHERS();                                         \
    } while (0)

struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
};

Owned owned(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {0, 0, 0, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino};
}

bool operator==(const Owned& a, const Owned& b)
{
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode && a.inode == b.inode;
}

void put(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid, mode_t mode)
{
    write_file(path, bytes);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A directory the runner shares with the other user through a group:
// group-writable, setgid, as such directories are made.
void shared_directory(const TempDir& dir)
{
    ASSERT_EQ(chown(dir.path.c_str(), 0, SHARED), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 02775), 0);
}

// Archives the runner may not write are not replaced, even where the
// directory would let it rename over them; nor are archives it may write
// but whose owner it cannot keep (the copy would be the runner's).
TEST(KorvanelRights, AnotherUsersArchiveIsLeftToItsOwner)
{
    REQUIRE_ROOT_AND_SETPRIV();
    TempDir dir;
    shared_directory(dir);
    put(dir / "THEIRS.ZIP", archive(), OTHER, SHARED, 0644);
    put(dir / "GROUPW.ZIP", archive(), OTHER, SHARED, 0664);
    put(dir / "MINE.ZIP", archive(), RUNNER, SHARED, 0644);
    const Owned theirs = owned(dir / "THEIRS.ZIP");
    const Owned groupw = owned(dir / "GROUPW.ZIP");
    ProcessResult r = korvanel({"*.zip"}, dir.path, {}, as_user(RUNNER, RUNNER, std::to_string(SHARED)));
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: GROUPW.ZIP  striping comment\nCannot replace: GROUPW.ZIP\n\n"
                         "ZIP File: MINE.ZIP  striping comment\n"
                         "ZIP File: THEIRS.ZIP  striping comment\nCannot replace: THEIRS.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "THEIRS.ZIP"), archive());
    EXPECT_EQ(read_file(dir / "GROUPW.ZIP"), archive());
    EXPECT_EQ(read_file(dir / "MINE.ZIP"), stripped(archive()));
    EXPECT_TRUE(owned(dir / "THEIRS.ZIP") == theirs);
    EXPECT_TRUE(owned(dir / "GROUPW.ZIP") == groupw);
    EXPECT_EQ(owned(dir / "MINE.ZIP").uid, RUNNER);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"GROUPW.ZIP", "MINE.ZIP", "THEIRS.ZIP"}));
}

// In a sticky directory (1777, as /tmp) another user's archive cannot be
// renamed over, however its mode reads: it is refused before any copy is
// made, so that a disk with no room for that copy lets the run go on to the
// runner's own archives.
TEST(KorvanelRights, StickyDirectoryRefusesAnotherUsersArchiveBeforeTheCopy)
{
    REQUIRE_ROOT_AND_SETPRIV();
    TempDir top;
    ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
    kit_test::TmpfsMount disk(top / "disk", "size=256k,mode=1777");
    KIT_REQUIRE_MOUNTED(disk);
    // 160 KB of the 256: no room for a second copy of it.
    const std::string big = kit_test::build_zip({{"big.bin", kit_test::random_bytes(160000, 6), "", ""}}, "c");
    put(disk.path + "/AOTHER.ZIP", big, OTHER, OTHER, 0666);
    put(disk.path + "/MINE.ZIP", archive(), RUNNER, RUNNER, 0644);
    ProcessResult r = korvanel({"*.zip"}, disk.path, {}, as_user(RUNNER, RUNNER));
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: AOTHER.ZIP  striping comment\nCannot replace: AOTHER.ZIP\n\n"
                         "ZIP File: MINE.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(disk.path + "/AOTHER.ZIP"), big);
    EXPECT_EQ(owned(disk.path + "/AOTHER.ZIP").uid, OTHER);
    EXPECT_EQ(read_file(disk.path + "/MINE.ZIP"), stripped(archive()));
    EXPECT_EQ(list_dir(disk.path), (std::vector<std::string>{"AOTHER.ZIP", "MINE.ZIP"}));
}

// A security.* attribute (a label of an LSM, file capabilities) may be set
// only by a privileged process: root carries it over, another user's copy
// could not have it, so that archive is not replaced.
TEST(KorvanelRights, SecurityAttributeKeptOrTheArchiveLeftAlone)
{
    REQUIRE_ROOT_AND_SETPRIV();
    const std::string LABEL = "kept with the archive";
    for (const bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "as root" : "as the archive's owner");
        TempDir dir;
        ASSERT_EQ(chown(dir.path.c_str(), RUNNER, RUNNER), 0);
        const std::string path = dir / "x.zip";
        put(path, archive(), RUNNER, RUNNER, 0644);
        if (setxattr(path.c_str(), "security.kit_test", LABEL.data(), LABEL.size(), 0) != 0)
            GTEST_SKIP() << "security.kit_test: " << std::strerror(errno);
        ProcessResult r = as_root ? korvanel({"x"}, dir.path) : korvanel({"x"}, dir.path, {}, as_user(RUNNER, RUNNER));
        EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n" +
                             (as_root ? "" : "Cannot replace: X.ZIP\n\n"));
        EXPECT_EQ(r.exit_code, as_root ? 0 : 1);
        EXPECT_EQ(read_file(path), as_root ? stripped(archive()) : archive());
        char value[64];
        ssize_t n = getxattr(path.c_str(), "security.kit_test", value, sizeof value);
        EXPECT_EQ(n >= 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string("(missing)"), LABEL);
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"});
    }
}

// An archive the runner cannot read is found and reported, whether named
// or matched, though its DOS attributes cannot be read either; an
// attribute the runner can read still hides another user's file.
TEST(KorvanelRights, UnreadableArchiveIsReportedNotSkipped)
{
    REQUIRE_ROOT_AND_SETPRIV();
    TempDir dir;
    shared_directory(dir);
    put(dir / "SECRET.ZIP", archive(), OTHER, OTHER, 0600);
    put(dir / "HIDDEN.ZIP", archive(), OTHER, OTHER, 0644);
    ASSERT_EQ(setxattr((dir / "HIDDEN.ZIP").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0) << std::strerror(errno);
    put(dir / "OPEN.ZIP", archive(), RUNNER, RUNNER, 0644);
    ProcessResult r =
        korvanel({"*.zip", "secret", "hidden"}, dir.path, {}, as_user(RUNNER, RUNNER, std::to_string(SHARED)));
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: OPEN.ZIP  striping comment\n"
                         "File is currently locked, cannot open: SECRET.ZIP\n\n"
                         "File is currently locked, cannot open: SECRET.ZIP\n\n"
                         "File not found: HIDDEN.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "SECRET.ZIP"), archive());
    EXPECT_EQ(read_file(dir / "HIDDEN.ZIP"), archive());
}

struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

const uint32_t NO_ID = 0xFFFFFFFFu;

std::string acl_value(const std::vector<AclEntry>& entries)
{
    std::string v = kit_test::le32(2);
    for (const AclEntry& e : entries)
        v += kit_test::le16(e.tag) + kit_test::le16(e.perm) + kit_test::le32(e.id);
    return v;
}

std::string acl_of(const std::string& path)
{
    char buffer[512];
    ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    return n < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(n));
}

// The runner owns an archive of a group it is not in, which an ACL opens to
// a named user: the copy cannot keep the group, so the group's own entry
// goes; the named user and the mask stay.
TEST(KorvanelRights, AclMaskAndNamedEntriesKeptWhenTheGroupCannotBe)
{
    REQUIRE_ROOT_AND_SETPRIV();
    TempDir dir;
    ASSERT_EQ(chown(dir.path.c_str(), RUNNER, RUNNER), 0);
    const std::string path = dir / "x.zip";
    put(path, archive(), RUNNER, 0, 0660);
    const std::string before = acl_value(
        {{0x01, 6, NO_ID}, {0x02, 6, NAMED}, {0x04, 4, NO_ID}, {0x10, 6, NO_ID}, {0x20, 0, NO_ID}});
    if (setxattr(path.c_str(), "system.posix_acl_access", before.data(), before.size(), 0) != 0)
        GTEST_SKIP() << "system.posix_acl_access: " << std::strerror(errno);
    ProcessResult r = korvanel({"x"}, dir.path, {}, as_user(RUNNER, RUNNER));
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(path), stripped(archive()));
    EXPECT_EQ(acl_of(path), acl_value({{0x01, 6, NO_ID}, {0x02, 6, NAMED}, {0x04, 0, NO_ID}, {0x10, 6, NO_ID},
                                       {0x20, 0, NO_ID}}));
    const Owned now = owned(path);
    EXPECT_EQ(now.uid, RUNNER);
    EXPECT_EQ(now.gid, RUNNER);
    EXPECT_EQ(now.mode, 0660u);  // the group bits are the mask
}

// A file system that keeps no owners refuses every change of owner with
// ENOSYS or EOPNOTSUPP (FUSE's FAT): the archive is stripped all the same,
// where the copy has the archive's owner as it is; where it would not
// (the archive another user's), it is not replaced.
TEST(KorvanelRights, FileSystemWithoutOwners)
{
    KIT_REQUIRE_TOOL("strace");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give an archive another owner";
    for (const char* err : {"ENOSYS", "EOPNOTSUPP"})
        for (const bool others : {false, true}) {
            SCOPED_TRACE(std::string(err) + (others ? ", another user's archive" : ", the runner's archive"));
            TempDir dir;
            const std::string path = dir / "x.zip";
            put(path, archive(), others ? OTHER : 0, 0, 0640);
            ProcessResult r = korvanel(
                {"x"}, dir.path, {},
                {"strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=fchown:error=") + err});
            if (others) {
                EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(read_file(path), archive());
                EXPECT_EQ(owned(path).uid, OTHER);
            } else {
                EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
                EXPECT_EQ(r.exit_code, 0);
                EXPECT_EQ(read_file(path), stripped(archive()));
                EXPECT_EQ(owned(path).mode, 0640u);
            }
            EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"});
        }
}

// An append-only directory lets a copy be made but never renamed or
// removed; an append-only or immutable archive cannot be renamed over. No
// copy is made: nothing is left behind.
TEST(KorvanelRights, AppendOnlyOrImmutableMakesNoCopy)
{
    KIT_REQUIRE_TOOL("chattr");
    struct Case {
        const char* name;
        const char* flag;
        bool on_directory;
    };
    const Case cases[] = {
        {"append-only directory", "+a", true},
        {"immutable directory", "+i", true},
        {"append-only archive", "+a", false},
        {"immutable archive", "+i", false},
    };
    // On the disk of the tests, and on a small tmpfs (root).
    for (const bool on_tmpfs : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (on_tmpfs ? ", on a tmpfs" : ""));
            TempDir top;
            std::unique_ptr<kit_test::TmpfsMount> disk;
            std::string where = top.path;
            if (on_tmpfs) {
                if (geteuid() != 0)
                    continue;
                disk = std::make_unique<kit_test::TmpfsMount>(top / "disk", "size=256k");
                KIT_REQUIRE_MOUNTED(*disk);
                where = disk->path;
            }
            const std::string dir = where + "/arc";
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "/a.zip", archive());
            write_file(dir + "/b.zip", archive(""));
            const std::string target = c.on_directory ? dir : dir + "/a.zip";
            ProcessResult set = kit_test::run({"chattr", c.flag, target});
            if (set.exit_code != 0)
                GTEST_SKIP() << "chattr " << c.flag << ": " << set.err;
            ProcessResult r = korvanel({"*.zip"}, dir);
            kit_test::run({"chattr", std::string("-") + (c.flag + 1), target});
            EXPECT_EQ(r.out, BANNER +
                                 "ZIP File: A.ZIP  striping comment\nCannot replace: A.ZIP\n\n"
                                 "ZIP File: B.ZIP  no comment found\n");
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(read_file(dir + "/a.zip"), archive());
            EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.zip", "b.zip"}));
        }
    }
}

// Read-only media: every archive is walked, one without a comment passes,
// one with a comment is named as one that cannot be replaced, brief or not.
TEST(KorvanelRights, ReadOnlyMediaWalkedAndNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a bind mount needs root";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
    write_file(dir / "files/a.zip", archive());
    write_file(dir / "files/b.zip", archive(""));
    write_file(dir / "files/c.zip", "not an archive");
    ASSERT_EQ(mount((dir / "files").c_str(), (dir / "ro").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const bool ro = mount(nullptr, (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    ProcessResult r = ro ? korvanel({"*.zip", "/B", "*.zip"}, dir / "ro") : ProcessResult{};
    umount2((dir / "ro").c_str(), MNT_DETACH);
    ASSERT_TRUE(ro) << std::strerror(errno);
    EXPECT_EQ(r.out, BANNER +
                         "ZIP File: A.ZIP  striping comment\nCannot replace: A.ZIP\n\n"
                         "ZIP File: B.ZIP  no comment found\n"
                         "ZIP File: C.ZIPNot a ZIP file\n\n"
                         "Cannot replace: A.ZIP\n\n"
                         "Not a ZIP file\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "files/a.zip"), archive());
    EXPECT_EQ(list_dir(dir / "files"), (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
}

}  // namespace
