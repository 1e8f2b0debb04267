// The names korvanel finds and reports: case on the disk, hidden files,
// drive letters and host paths.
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

// A directory in which no file can be created: a read-only tmpfs as root
// (permission bits do not stop root), permission bits otherwise.
struct UnwritableDir {
    // Held only when running as root, null otherwise. This object owns the mount, which therefore
    // lasts as long as the directory is in use.
    std::unique_ptr<TmpfsMount> mount;
    std::string path;
    // Empty when the directory is ready. A failed mount or remount is noted here and does not fail
    // the test by itself, so the user of the object has to look before relying on the directory.
    std::string error;

    // `fill` puts the files in before the directory is made unwritable.
    template <typename Fill>
    UnwritableDir(const std::string& where, Fill fill) : path(where)
    {
        // The mount comes before `fill`, as files put in earlier would be hidden beneath it, and
        // the read-only remount comes after, as nothing could be written then. The other branch
        // lowers the mode from 0755 to 0555 after `fill` for the same reason.
        if (geteuid() == 0) {
            mount = std::make_unique<TmpfsMount>(where, "size=1m");
            if (!mount->mounted) {
                error = mount->error;
                return;
            }
            fill(path);
            if (!mount->remount_read_only())
                error = std::string("remount read-only: ") + std::strerror(errno);
        } else {
            mkdir(where.c_str(), 0755);
            fill(path);
            chmod(where.c_str(), 0555);
        }
    }
};

// --------------------------------------------------------- names on disk --

struct NameCase {
    const char* name;
    std::vector<std::string> args;
    // What follows BANNER on standard output. The test also derives from it which archives the run
    // should have changed.
    std::string want_out;
};

TEST(KorvanelNames, CaseOnDiskIgnoredReportedUpperAndKept)
{
    const NameCase cases[] = {
        {"wildcard", {"*.zip"}, "ZIP File: LOWER.ZIP  striping comment\nZIP File: MIXED.ZIP  striping comment\n"},
        {"named in upper case", {"MIXED"}, "ZIP File: MIXED.ZIP  striping comment\n"},
        {"named in lower case", {"mixed.zip"}, "ZIP File: MIXED.ZIP  striping comment\n"},
        {"named in its own case", {"lower.zip"}, "ZIP File: LOWER.ZIP  striping comment\n"},
    };
    for (const NameCase& c : cases) {
        // A new directory for each case: a run strips the comments, so archives left by one case
        // would give "no comment found" in the next.
        TempDir dir;
        write_file(dir / "lower.zip", small_zip());
        write_file(dir / "MiXeD.Zip", big_zip());
        ProcessResult r = korvanel(c.args, dir.path);
        EXPECT_EQ(r.out, BANNER + c.want_out) << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name;
        // The names keep their own case on the disk although the report shows them in upper case.
        // "MiXeD.Zip" comes first because capitals sort before small letters by byte value.
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"MiXeD.Zip", "lower.zip"})) << c.name;
        // An archive named in the expected output must have lost its comment, and one not named
        // must be untouched. For the argument "MIXED", only the big archive changes.
        const bool mixed = c.want_out.find("MIXED") != std::string::npos;
        const bool lower = c.want_out.find("LOWER") != std::string::npos;
        EXPECT_EQ(read_file(dir / "MiXeD.Zip"), mixed ? stripped(big_zip()) : big_zip()) << c.name;
        EXPECT_EQ(read_file(dir / "lower.zip"), lower ? stripped(small_zip()) : small_zip()) << c.name;
    }
}

TEST(KorvanelNames, HiddenAndSystemFilesAreNotFound)
{
    // An attribute too long for a short read still hides.
    for (const std::string& bits : {std::string("0x22"), std::string("0x24"), "0x22" + std::string(300, '\0')}) {
        TempDir dir;
        write_file(dir / "visible.zip", small_zip());
        write_file(dir / "hidden.zip", small_zip());
        // In the DOS attributes 0x02 is hidden and 0x04 is system; 0x20, the archive bit, is set
        // in both values and does not hide. The third value is "0x22" padded with zero bytes to
        // 304 bytes.
        ASSERT_EQ(setxattr((dir / "hidden.zip").c_str(), "user.DOSATTRIB", bits.data(), bits.size(), 0), 0)
            << std::strerror(errno);
        // The two arguments check both ways of finding a file: the wildcard passes over the hidden
        // archive in silence, while asking for it by name gives "File not found" and exit status
        // 1.
        ProcessResult r = korvanel({"*.zip", "hidden"}, dir.path);
        EXPECT_EQ(r.out, BANNER + "ZIP File: VISIBLE.ZIP  striping comment\nFile not found: HIDDEN.ZIP\n\n") << bits.size();
        EXPECT_EQ(r.exit_code, 1) << bits.size();
        EXPECT_EQ(read_file(dir / "hidden.zip"), small_zip()) << bits.size();
        EXPECT_EQ(read_file(dir / "visible.zip"), stripped(small_zip())) << bits.size();
    }
}

TEST(KorvanelNames, DriveLetterThroughTheEnvironment)
{
    for (const char* var : {"DOS_DRIVE_D", "dos_drive_d", "Dos_Drive_D"}) {
        TempDir drive;
        TempDir elsewhere;
        write_file(drive / "a.zip", small_zip());
        write_file(drive / "B.ZIP", small_zip(""));
        RunOptions options;
        options.env[var] = drive.path;
        // The arguments are handled in order, so a.zip loses its comment under the wildcard and is
        // reported with "no comment found" when "d:a" reaches it again. The current directory is
        // empty, so a match can only come from the directory in the variable.
        ProcessResult r = korvanel({"D:*.ZIP", "d:a"}, elsewhere.path, options);
        EXPECT_EQ(r.out, BANNER +
                             "ZIP File: D:A.ZIP  striping comment\n"
                             "ZIP File: D:B.ZIP  no comment found\n"
                             "ZIP File: D:A.ZIP  no comment found\n")
            << var;
        EXPECT_EQ(r.exit_code, 0) << var;
        EXPECT_EQ(read_file(drive / "a.zip"), stripped(small_zip())) << var;
        EXPECT_EQ(list_dir(drive.path), (std::vector<std::string>{"B.ZIP", "a.zip"})) << var;
        EXPECT_EQ(list_dir(elsewhere.path), std::vector<std::string>{}) << var;
    }
}

// The copy is made beside the archive, not in the current directory: here
// the current directory is on another file system and nothing can be created
// in it.
TEST(KorvanelNames, HostPathFromAnUnwritableDirectory)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "arc").c_str(), 0755), 0);
    write_file(dir / "arc/old.zip", big_zip());
    set_mtime(dir / "arc/old.zip");
    // Nothing needs to be in this directory, so `fill` does nothing. As root it is a tmpfs of its
    // own, which puts it on another file system than the archive.
    UnwritableDir cwd(dir / "cwd", [](const std::string&) {});
    if (!cwd.error.empty())
        GTEST_SKIP() << "no unwritable directory: " << cwd.error;
    // The same string is passed to the program and, in upper case, expected in its report.
    const std::string path = canonical(dir / "arc") + "/old.zip";
    ProcessResult r = korvanel({path}, cwd.path);
    EXPECT_EQ(r.out, BANNER + "ZIP File: " + upper(path) + "  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir / "arc/old.zip"), stripped(big_zip()));
    EXPECT_TRUE(has_mtime(dir / "arc/old.zip"));
    // Neither directory may keep a leftover of the copy: the archive's holds just the archive, and
    // the current one stays empty.
    EXPECT_EQ(list_dir(dir / "arc"), std::vector<std::string>{"old.zip"});
    EXPECT_EQ(list_dir(cwd.path), std::vector<std::string>{});
}

}  // namespace
