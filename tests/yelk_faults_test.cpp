// yelk under faults that the rest of the suite does not make: a disk that
// fills up while an archive is unpacked or packed (a tiny tmpfs, with the
// free-space guard passed), and a fault in the second archive of a run after
// the first was converted. Every time, no old archive goes unless its new
// archive is complete, and the run says why it stopped.
#include "test_support.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using kit_test::ProcessResult;
using kit_test::TempDir;
using kit_test::random_bytes;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

namespace {

using kit_test::summary;

// How a run that retained one archive ends its report: the archive's
// message, then the summary naming it with its reason.
std::string retained_report(const std::string& message, const std::string& retained_line, int count,
                            long long old_bytes, long long new_bytes)
{
    return "\n" + message + "\n\n" + retained_line + "\n\n" + summary(count, old_bytes, new_bytes) + "\n";
}

// The yelk scene (its run directory optionally a tmpfs of its own), with a
// configuration of two lines and tar archives of files given here.
struct Scene : kit_test::YelkScene {
    void config(const std::string& target, const std::string& source)
    {
        write_file(in_run("Yelk.Cfg"), target + "\r\n" + source + "\r\n");
    }

    // A tar archive (`mode` "cf" or "czf") of files written into the source
    // tree; returns its bytes.
    std::string tar(const std::string& archive, const std::string& mode,
                    const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::vector<std::string> argv = {"tar", mode, in_run(archive)};
        for (const auto& [name, bytes] : files) {
            write_file(src + "/" + name, bytes);
            argv.push_back(name);
        }
        kit_test::must_run(argv, src);
        return read_file(in_run(archive));
    }
};

unsigned long long free_bytes(const std::string& dir)
{
    struct statvfs vfs {};
    EXPECT_EQ(statvfs(dir.c_str(), &vfs), 0) << dir;
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

// -------------------------------------------------------------- full disk --

// The source is a gzip-compressed tar of zeros and some noise: it passes the
// guard (five times its size free) but unpacks to many times that. Either
// the unpacked files do not fit, or, with a packer that stores, the new
// archive beside them does not.
struct DiskCase {
    std::string name;
    std::string disk_size;
    std::size_t zeros;
    std::size_t noise;
    std::string packer;
    std::string want;
    std::string reason;
};

void PrintTo(const DiskCase& c, std::ostream* out)
{
    *out << c.name;
}

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, StopsTheRunAndKeepsTheOldArchive)
{
    KIT_REQUIRE_TOOL("tar");
    KIT_REQUIRE_TOOL("gzip");
    KIT_REQUIRE_TOOL("zip");
    const DiskCase& c = GetParam();
    Scene s;
    kit_test::TmpfsMount disk(s.dir, "size=" + c.disk_size);
    KIT_REQUIRE_MOUNTED(disk);
    s.config(c.packer, "TGZtar xzf");
    const std::string old_tgz =
        s.tar("OLD.TGZ", "czf", {{"noise.bin", random_bytes(c.noise, 7)}, {"zeros.dat", std::string(c.zeros, '\0')}});
    // The guard lets the archive through, and what it unpacks to is more
    // than the disk would hold next to a stored copy of it.
    ASSERT_GE(free_bytes(s.dir), 5 * old_tgz.size());
    ASSERT_GT(2 * (c.zeros + c.noise), free_bytes(s.dir));

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT);
    EXPECT_NE(r.err.find(retained_report(c.want, "  OLD.TGZ retained: " + c.reason, 0, 0, 0)), std::string::npos)
        << r.err;
    // The old archive byte for byte; no new archive, WORK_DIR emptied and
    // removed, no packer's temporary file.
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TGZ", "Yelk.Cfg"}));
    EXPECT_TRUE(read_file(s.in_run("OLD.TGZ")) == old_tgz) << "OLD.TGZ changed";
}

const DiskCase DISK_CASES[] = {
    {"WhileUnpacking", "1m", 8 << 20, 20 << 10, "ZIPzip -jq", "Error: unpacking OLD.TGZ failed, OLD.TGZ retained",
     "unpacking failed"},
    // The unpacked files fit (beside the archive and its copy); the stored
    // new archive does not fit beside them.
    {"WhilePacking", "3m", 2 << 20, 100 << 10, "ZIPzip -0jq", "Error: packing OLD.ZIP failed, OLD.TGZ retained",
     "packing failed"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, FullDisk, ::testing::ValuesIn(DISK_CASES),
                         [](const ::testing::TestParamInfo<DiskCase>& i) { return i.param.name; });

// ------------------------------------------------- a fault later in a run --

// A.TAR converts; the unpacker then kills itself on B.TAR; C.TAR converts
// after it. A's conversion stays complete, B is retained as it was (its
// attributes too), the summary names it and counts A and C, exit 1.
TEST(FaultLaterInTheRun, OtherArchivesConvertAndTheFaultyOneIsRetained)
{
    KIT_REQUIRE_TOOL("tar");
    KIT_REQUIRE_TOOL("zip");
    KIT_REQUIRE_TOOL("unzip");
    KIT_REQUIRE_TOOL("getfattr");
    Scene s;
    s.script("unpack", "tar xf \"$1\" || exit 1\ncase \"$1\" in B.TAR) kill -KILL $$ ;; esac");
    s.config("ZIPzip -jq", "TARunpack");
    const std::string a_bytes = random_bytes(5000, 1);
    const std::string a_tar = s.tar("A.TAR", "cf", {{"a.bin", a_bytes}});
    const std::string b_tar = s.tar("B.TAR", "cf", {{"b.bin", random_bytes(6000, 2)}});
    const std::string c_tar = s.tar("C.TAR", "cf", {{"c.bin", random_bytes(7000, 3)}});
    // B is read-only and hidden: what it keeps must be all of that.
    kit_test::must_run({"setfattr", "-n", "user.DOSATTRIB", "-v", "\"0x22\"", s.in_run("B.TAR")}, "/");
    ASSERT_EQ(chmod(s.in_run("B.TAR").c_str(), 0444), 0);

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT);
    ASSERT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.TAR", "C.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_TRUE(read_file(s.in_run("B.TAR")) == b_tar) << "B.TAR changed";
    struct stat st {};
    ASSERT_EQ(stat(s.in_run("B.TAR").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ProcessResult attributes = kit_test::run({"getfattr", "--only-values", "-n", "user.DOSATTRIB", s.in_run("B.TAR")});
    EXPECT_EQ(attributes.out, "0x22");
    ProcessResult unzipped = kit_test::run({"unzip", "-p", s.in_run("A.ZIP"), "a.bin"});
    EXPECT_EQ(unzipped.exit_code, 0) << unzipped.err;
    EXPECT_TRUE(unzipped.out == a_bytes) << "a.bin differs in A.ZIP";
    const long long new_bytes = static_cast<long long>(read_file(s.in_run("A.ZIP")).size() +
                                                       read_file(s.in_run("C.ZIP")).size());
    EXPECT_NE(r.err.find("Converting C.TAR to C.ZIP"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nError: unpacking B.TAR failed, B.TAR retained\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n\n  B.TAR retained: unpacking failed\n\n" +
                         summary(2, static_cast<long long>(a_tar.size() + c_tar.size()), new_bytes)),
              std::string::npos)
        << r.err;
}

}  // namespace
