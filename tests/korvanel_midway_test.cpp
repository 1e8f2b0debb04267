// korvanel caught midway: the copy while it is made, what comes over to it,
// names and metadata changed under a run, a signal during the rewrite.
#include "korvanel_cases.h"
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// korvanel held for two seconds as it enters `call` (its `when`th time),
// under strace; `during` runs once its temporary copy is there and it is
// held. The log of standard output comes back in `out`.
struct PausedRun {
    Ended ended;
    std::string out;
    bool caught = false;
};

template <typename During>
PausedRun run_paused(const std::vector<std::string>& args, const std::string& cwd, const std::string& call,
                     During during, std::size_t when = 1)
{
    TempDir logs;
    const std::string log = logs / "log";
    int out_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = {"timeout", "30", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=" + call, "-e", "inject=" + call + ":delay_enter=2000000:when=" + std::to_string(when),
                                     KORVANEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_korvanel(argv, cwd, out_fd, {{"ASAN_OPTIONS", sanitizer_options_under_strace()}});
    close(out_fd);
    PausedRun run;
    run.caught = wait_for_temporary(cwd, pid);
    if (run.caught) {
        usleep(300000);  // into the held call
        during(log, pid);
    }
    run.ended = wait_for_end(pid);
    run.out = read_file(log);
    return run;
}

// The copy is owner-only while it is made, whatever the umask and the
// archive's mode; the archive's mode, owner, extended attributes and ACL
// come over to it at the end.
std::string acl_entry(uint16_t tag, uint16_t perm, uint32_t id)
{
    return le16(tag) + le16(perm) + le32(id);
}

// An ACL as the kernel keeps it in system.posix_acl_*: owner rw-, user 4321
// rw-, group::---, mask::rw-, other::---.
std::string acl_with_user_4321()
{
    return le32(2) + acl_entry(0x01, 6, 0xFFFFFFFF) + acl_entry(0x02, 6, 4321) + acl_entry(0x04, 0, 0xFFFFFFFF) +
           acl_entry(0x10, 6, 0xFFFFFFFF) + acl_entry(0x20, 0, 0xFFFFFFFF);
}

TEST(KorvanelReplace, CopyIsOwnerOnlyUntilItTakesTheArchivesPlace)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", big_zip());
    ASSERT_EQ(chmod((dir / "x.zip").c_str(), 0644), 0);
    mode_t seen = 0;
    PausedRun run = run_paused({"x"}, dir.path, "copy_file_range", [&](const std::string&, pid_t) {
        std::vector<std::string> t = temporaries(dir.path);
        if (!t.empty())
            seen = mode_of(dir / t[0]);
    });
    ASSERT_TRUE(run.caught) << run.out;
    EXPECT_EQ(seen, 0600u);
    EXPECT_EQ(run.ended.exit_code, 0);
    EXPECT_EQ(read_file(dir / "x.zip"), stripped(big_zip()));
    EXPECT_EQ(mode_of(dir / "x.zip"), 0644u);
}

TEST(KorvanelReplace, ExtendedAttributesAndAclKept)
{
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    // group::--- with mask::rw-: the group bits of the mode show the mask.
    const std::string acl = acl_with_user_4321();
    const std::map<std::string, std::string> attrs = {
        {"user.note", "kept across the rewrite"},
        {"user.DOSATTRIB", "0x20"},
        {"system.posix_acl_access", acl},
    };
    for (const auto& [name, value] : attrs)
        if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            GTEST_SKIP() << name << ": " << std::strerror(errno);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    for (const auto& [name, value] : attrs) {
        char buffer[256];
        ssize_t n = getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
        EXPECT_EQ(n >= 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("(missing)"), value)
            << name;
    }
    EXPECT_EQ(mode_of(path), 0660u);
}

// A directory's default ACL is inherited by every new file, the copy too;
// it must not come with the copy into the archive's place. Here it would
// have given user 4321 read access to an archive that has no ACL.
TEST(KorvanelReplace, DirectorysDefaultAclStaysOutOfTheArchive)
{
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string inherited = acl_with_user_4321();
    if (setxattr(dir.path.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)
        GTEST_SKIP() << "system.posix_acl_default: " << std::strerror(errno);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    char buffer[256];
    EXPECT_LT(getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer), 0);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(mode_of(path), 0640u);
}

// An archive whose group this user cannot give keeps the copy in the user's
// own group: the archive's group bits were meant for the other group.
TEST(KorvanelReplace, GroupBitsGoWhenTheGroupCannotBeKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the archive another group's";
    KIT_REQUIRE_TOOL("setpriv");
    KIT_REQUIRE_PROGRAMS_FOR_OTHERS();
    TempDir dir;
    const std::string path = dir / "x.zip";
    write_file(path, small_zip());
    ASSERT_EQ(chown(dir.path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown(path.c_str(), 4321, 0), 0);  // the group of root, which user 4321 is not in
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ProcessResult r = korvanel({"x"}, dir.path, {},
                               {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--"});
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(read_file(path), stripped(small_zip()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An attribute that cannot be carried over keeps the archive from being
// replaced by a copy without it.
TEST(KorvanelReplace, AttributeThatCannotBeCarriedOverKeepsTheArchive)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", small_zip());
    const std::string note = "must not be lost";
    if (setxattr((dir / "x.zip").c_str(), "user.note", note.data(), note.size(), 0) != 0)
        GTEST_SKIP() << "user.note: " << std::strerror(errno);
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsetxattr:error=EPERM"};
    ProcessResult r = korvanel({"x"}, dir.path, {}, wrapper);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "x.zip"), small_zip());
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"x.zip"});
}

// Right before the rename both names must still hold what korvanel worked
// on; otherwise nothing is renamed and the archive stays as the other
// process left it.
TEST(KorvanelReplace, NamesChangedMeanwhileAreNotReplaced)
{
    KIT_REQUIRE_TOOL("strace");
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("unzip");
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> change;
        bool temp_left;  // the temporary name holds another process's file
    };
    const Case cases[] = {
        {"zip -g adds a member to the archive",
         [](const std::string& dir) {
             write_file(dir + "/added.txt", "a member added while korvanel works\n");
             kit_test::must_run({"zip", "-q", "-g", dir + "/x.zip", "added.txt"}, dir);
             unlink((dir + "/added.txt").c_str());
         },
         false},
        {"another file renamed over the archive, same size and time",
         [](const std::string& dir) {
             write_file(dir + "/other", small_zip("another archive!!"));
             set_mtime(dir + "/other");
             rename((dir + "/other").c_str(), (dir + "/x.zip").c_str());
         },
         false},
        {"another file renamed over the temporary copy",
         [](const std::string& dir) {
             write_file(dir + "/other", "not the copy");
             rename((dir + "/other").c_str(), (dir + "/" + temporaries(dir).at(0)).c_str());
         },
         true},
    };
    // Changed while the copy is flushed, or after the last check, just
    // before the copy takes the archive's name.
    for (const char* pause : {"fdatasync", "renameat2"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", paused at " + pause);
            TempDir dir;
            write_file(dir / "x.zip", small_zip(std::string(17, 'c')));
            set_mtime(dir / "x.zip");
            std::string after_change;
            PausedRun run = run_paused({"x"}, dir.path, pause, [&](const std::string&, pid_t) {
                c.change(dir.path);
                after_change = read_file(dir / "x.zip");
            });
            ASSERT_TRUE(run.caught);
            EXPECT_EQ(run.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
            EXPECT_EQ(run.ended.exit_code, 1);
            EXPECT_EQ(read_file(dir / "x.zip"), after_change);
            EXPECT_EQ(temporaries(dir.path).size(), c.temp_left ? 1u : 0u);
        }
}

// What the walk has read is never taken for what the archive holds once it
// changed: an archive changed in place while the walk reads its pages (a
// byte of a member's data, its headers as they were) is not replaced, and
// keeps the change. Its first page is the walk's second read, after the
// end of the file.
TEST(KorvanelReplace, ArchiveChangedWhileItsPagesAreReadIsNotReplaced)
{
    KIT_REQUIRE_TOOL("strace");
    kit_test::ZipBuilder spread;
    for (int i = 0; i < 6; ++i)
        spread.add("far" + std::to_string(i), random_bytes(30000, static_cast<unsigned>(i)));
    const std::string archive = spread.finish("far apart");
    TempDir dir;
    write_file(dir / "x.zip", archive);
    std::string after_change;
    PausedRun run = run_paused(
        {"x"}, dir.path, "pread64",
        [&](const std::string&, pid_t) {
            int fd = open((dir / "x.zip").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "X", 1, 100), 1);  // in the first member's data
            close(fd);
            after_change = read_file(dir / "x.zip");
        },
        loader_calls("pread64") + 2);
    ASSERT_TRUE(run.caught);
    EXPECT_NE(after_change, archive);
    EXPECT_EQ(run.out, BANNER + "ZIP File: X.ZIP  striping comment\nCannot replace: X.ZIP\n\n");
    EXPECT_EQ(run.ended.exit_code, 1);
    EXPECT_EQ(read_file(dir / "x.zip"), after_change);
    EXPECT_TRUE(temporaries(dir.path).empty());
}

// Metadata changed while a batch is flushed (seconds on a slow stick)
// moves the archive's change time: it is not replaced by a copy that took
// the metadata before, and keeps what it was given.
TEST(KorvanelReplace, MetadataChangedMeanwhileIsNotUndone)
{
    KIT_REQUIRE_TOOL("strace");
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> change;
        std::function<std::string(const std::string& path)> seen;
    };
    auto attribute = [](const char* name) {
        return [name](const std::string& path) {
            char buffer[256];
            ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
            return n < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(n));
        };
    };
    const std::string acl = acl_with_user_4321();
    const Case cases[] = {
        {"chmod 600", [](const std::string& p) { return chmod(p.c_str(), 0600) == 0; },
         [](const std::string& p) { return std::to_string(mode_of(p)); }},
        {"chown", [](const std::string& p) { return geteuid() == 0 && chown(p.c_str(), 1234, 1234) == 0; },
         [](const std::string& p) {
             struct stat st {};
             stat(p.c_str(), &st);
             return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
         }},
        {"setfacl",
         [&](const std::string& p) {
             return setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
         },
         attribute("system.posix_acl_access")},
        {"DOS attribute set", [](const std::string& p) { return setxattr(p.c_str(), "user.DOSATTRIB", "0x21", 4, 0) == 0; },
         attribute("user.DOSATTRIB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* name : {"a.zip", "b.zip", "c.zip"})
            write_file(dir / name, small_zip());
        ASSERT_EQ(chmod((dir / "b.zip").c_str(), 0644), 0);
        bool changed = false;
        std::string after_change;
        PausedRun run = run_paused({"*.zip"}, dir.path, "fdatasync", [&](const std::string&, pid_t) {
            changed = c.change(dir / "b.zip");
            after_change = c.seen(dir / "b.zip");
        });
        ASSERT_TRUE(run.caught);
        if (!changed)
            continue;  // not this user's to change, or no ACLs here
        EXPECT_EQ(run.out, BANNER +
                               "ZIP File: A.ZIP  striping comment\n"
                               "ZIP File: B.ZIP  striping comment\nCannot replace: B.ZIP\n\n"
                               "ZIP File: C.ZIP  striping comment\n");
        EXPECT_EQ(run.ended.exit_code, 1);
        EXPECT_EQ(read_file(dir / "b.zip"), small_zip());
        EXPECT_EQ(c.seen(dir / "b.zip"), after_change);
        EXPECT_EQ(read_file(dir / "a.zip"), stripped(small_zip()));
        EXPECT_EQ(read_file(dir / "c.zip"), stripped(small_zip()));
        EXPECT_TRUE(temporaries(dir.path).empty());
    }
}

// An archive with nothing to strip is not rewritten at all: the same file,
// its hard links and its attributes.
TEST(KorvanelReplace, NothingToStripLeavesTheFileAlone)
{
    TempDir dir;
    write_file(dir / "x.zip", small_zip(""));
    ASSERT_EQ(link((dir / "x.zip").c_str(), (dir / "y.zip").c_str()), 0);
    set_mtime(dir / "x.zip");
    struct stat before {};
    ASSERT_EQ(stat((dir / "x.zip").c_str(), &before), 0);
    ProcessResult r = korvanel({"x"}, dir.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: X.ZIP  no comment found\n");
    EXPECT_EQ(r.exit_code, 0);
    struct stat after {};
    ASSERT_EQ(stat((dir / "x.zip").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"x.zip", "y.zip"}));
}

// Each message is on standard output when it is printed: a log written
// while the rename of the copy is held already holds the archive's lines,
// and keeps them when the run is killed there.
TEST(KorvanelOutput, EachMessageReachesTheLogAsItIsPrinted)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "x.zip", big_zip());
    std::string during;
    PausedRun run = run_paused({"x"}, dir.path, "renameat2", [&](const std::string& log, pid_t pid) {
        during = read_file(log);
        kill(-pid, SIGKILL);
    });
    ASSERT_TRUE(run.caught);
    EXPECT_EQ(during, BANNER + "ZIP File: X.ZIP  striping comment\n");
    EXPECT_EQ(run.out, during);
    EXPECT_EQ(read_file(dir / "x.zip"), big_zip());
}

// A name swapped for a FIFO after the listing is refused without waiting.
TEST(KorvanelReplace, FifoSwappedInIsRefusedAtOnce)
{
    KIT_REQUIRE_TOOL("strace");
    TempDir dir;
    write_file(dir / "a.zip", small_zip());
    write_file(dir / "b.zip", small_zip());
    // Held in A's copy: B is opened only after it, also in a batch.
    PausedRun run = run_paused({"*.zip"}, dir.path, "copy_file_range", [&](const std::string&, pid_t) {
        unlink((dir / "b.zip").c_str());
        mkfifo((dir / "b.zip").c_str(), 0644);
    });
    ASSERT_TRUE(run.caught);
    EXPECT_EQ(run.out, BANNER + "ZIP File: A.ZIP  striping comment\nFile is currently locked, cannot open: B.ZIP\n\n");
    EXPECT_EQ(run.ended.exit_code, 1);
    EXPECT_EQ(read_file(dir / "a.zip"), stripped(small_zip()));
    EXPECT_TRUE(temporaries(dir.path).empty());
}

// A signal that ends the run in the middle of a rewrite takes the
// temporary copy with it, through the directory it was made in even when
// that was renamed meanwhile. korvanel is held by a full pipe on standard
// output as it says what it found, its copy already made.
TEST(KorvanelSignals, TemporaryCopyRemovedBeforeTheSignalEndsTheRun)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "arc").c_str(), 0755), 0);
        write_file(dir / "arc/x.zip", big_zip());
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        // Room for the banner and the archive's name, and not a byte more.
        const std::string fill(4096 - BANNER.size() - std::string("ZIP File: ARC/X.ZIP").size(), '.');
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        pid_t pid = spawn_korvanel({KORVANEL_PATH, "arc/x"}, dir.path, p[1]);
        close(p[1]);
        ASSERT_TRUE(wait_for_temporary(dir / "arc", pid)) << strsignal(sig);
        usleep(100000);
        ASSERT_EQ(rename((dir / "arc").c_str(), (dir / "moved").c_str()), 0);
        if (sig == SIGPIPE)
            close(p[0]);  // the blocked write fails with the signal
        else
            kill(pid, sig);
        Ended e = wait_for_end(pid);
        if (sig != SIGPIPE)
            close(p[0]);
        EXPECT_EQ(e.signal, sig) << strsignal(sig);
        EXPECT_EQ(list_dir(dir / "moved"), std::vector<std::string>{"x.zip"}) << strsignal(sig);
        EXPECT_EQ(read_file(dir / "moved/x.zip"), big_zip()) << strsignal(sig);
    }
}

}  // namespace
