// yelk's proof of a new ZIP archive, run end to end: yelk converts a TAR
// archive through packers that exit 0 after writing an incomplete or damaged
// archive, and must keep the old archive; good packers must still convert.
#include "test_support.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sys/stat.h>

namespace {

using kit_test::TempDir;

// The files of OLD.TAR. beta's MARKER lets a packer find its data in a
// stored archive; the empty file must be proved like any other.
struct SourceFile {
    std::string host_name;
    std::string bytes;
};

std::vector<SourceFile> source_files()
{
    std::string alpha;
    std::string beta;
    for (int i = 0; alpha.size() < 3000; ++i)
        alpha += "alpha line " + std::to_string(i) + "\n";
    for (int i = 0; beta.size() < 3000; ++i)
        beta += (i == 100 ? std::string("MARKER ") : std::string()) + "beta line " + std::to_string(i * 7) + "\n";
    return {{"alpha.txt", alpha}, {"beta.txt", beta}, {"empty.dat", ""}};
}

// A packer is a shell script on PATH: $1 the archive, then the files given,
// as the command interpreter expands WORK_DIR\*.* (sorted: alpha, beta,
// empty); $SCRATCH is a directory of its own outside the run.
struct Packer {
    std::string name;
    std::string target_ext;  // line 1 of Yelk.Cfg
    std::string script;
};

void PrintTo(const Packer& packer, std::ostream* out)
{
    *out << packer.name;
}

using kit_test::kbytes;

// The yelk scene holding OLD.TAR and Yelk.Cfg, yelk run there once.
struct Conversion : kit_test::YelkScene {
    std::string old_tar;
    kit_test::ProcessResult result;

    void run(const Packer& packer)
    {
        KIT_REQUIRE_TOOL("zip");
        KIT_REQUIRE_TOOL("unzip");
        KIT_REQUIRE_TOOL("tar");
        ASSERT_EQ(mkdir((tmp / "scratch").c_str(), 0755), 0);
        std::vector<std::string> tar_argv = {"tar", "cf", in_run("OLD.TAR")};
        for (const SourceFile& f : source_files()) {
            kit_test::write_file(src + "/" + f.host_name, f.bytes);
            tar_argv.push_back(f.host_name);
        }
        kit_test::must_run(tar_argv, src);
        old_tar = kit_test::read_file(in_run("OLD.TAR"));
        kit_test::write_file(in_run("Yelk.Cfg"), packer.target_ext + "packer\r\nTARtar xf\r\n");
        ASSERT_NO_FATAL_FAILURE(script("packer", "SCRATCH='" + tmp / "scratch" + "'\n" + packer.script));
        result = yelk();
    }
};

// ------------------------------------------------------------ faulty packers --

// Each exits 0 after writing an archive that does not hold what it was given.
const Packer FAULTY_PACKERS[] = {
    {"LeavesOutTheFirstFile", "ZIP", "a=$1; shift 2; zip -jq \"$a\" \"$@\""},
    {"LeavesOutTheEmptyFile", "ZIP", "zip -jq \"$@\" && zip -dq \"$1\" empty.dat"},
    {"TruncatesTheArchiveToHalf", "ZIP",
     "zip -jq \"$@\" && truncate -s $(( $(stat -c %s \"$1\") / 2 )) \"$1\""},
    {"LosesTheLastByte", "ZIP", "zip -jq \"$@\" && truncate -s -1 \"$1\""},
    {"ChangesAByteOfStoredData", "ZIP",
     "zip -0jq \"$@\" && off=$(grep -obUa MARKER \"$1\" | head -n 1 | cut -d: -f1) && "
     "printf '\\001' | dd of=\"$1\" bs=1 seek=\"$off\" conv=notrunc status=none"},
    // A short read taken for the end of the file: the archive is consistent,
    // only the file it holds is not the one it was given.
    {"StoresAFileUnderAnotherSize", "ZIP",
     "d=$(dirname \"$2\"); head -c 1000 \"$d/beta.txt\" > \"$SCRATCH/beta.txt\" && "
     "zip -jq \"$@\" && zip -jq \"$1\" \"$SCRATCH/beta.txt\""},
    {"StoresOtherBytesOfTheSameSize", "ZIP",
     "d=$(dirname \"$2\"); tr a-z b-za < \"$d/beta.txt\" > \"$SCRATCH/beta.txt\" && "
     "zip -jq \"$@\" && zip -jq \"$1\" \"$SCRATCH/beta.txt\""},
    {"AddsAFileItWasNotGiven", "ZIP",
     "printf 'stray\\n' > \"$SCRATCH/stray.txt\" && zip -jq \"$@\" \"$SCRATCH/stray.txt\""},
    {"EncryptsTheEntries", "ZIP", "zip -jq -P secret \"$@\""},
    {"LowerCaseTargetExtension", "zip", "a=$1; shift 2; zip -jq \"$a\" \"$@\""},
    // Without -j every member is stored under WORK_DIR's name: not the
    // archive the user had.
    {"KeepsTheDirectoryPart", "ZIP", "zip -q \"$@\""},
    {"AddsADirectoryEntry", "ZIP", "zip -jq \"$@\" && a=\"$PWD/$1\" && cd \"$SCRATCH\" && mkdir -p sub && zip -q \"$a\" sub"},
    {"StoresAFileUnderAnotherCase", "ZIP",
     "d=$(dirname \"$2\"); cp \"$d/beta.txt\" \"$SCRATCH/BETA.TXT\" && a=$1; shift; "
     "zip -jq \"$a\" \"$1\" \"$3\" \"$SCRATCH/BETA.TXT\""},
};

class FaultyPacker : public ::testing::TestWithParam<Packer> {};

TEST_P(FaultyPacker, StopsTheRunAndKeepsTheOldArchive)
{
    const Packer& packer = GetParam();
    Conversion c;
    c.run(packer);
    if (HasFatalFailure() || IsSkipped())
        return;
    const std::string new_name = "OLD." + packer.target_ext;
    EXPECT_EQ(c.result.exit_code, kit_test::YELK_KEPT) << c.result.err;
    EXPECT_NE(c.result.err.find("Error: " + new_name + " does not hold all of OLD.TAR, OLD.TAR retained"),
              std::string::npos)
        << c.result.err;
    // The old archive byte for byte, no new archive, WORK_DIR emptied and removed.
    EXPECT_EQ(kit_test::list_dir(c.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(kit_test::read_file(c.dir + "/OLD.TAR"), c.old_tar);
}

INSTANTIATE_TEST_SUITE_P(ZipCheck, FaultyPacker, ::testing::ValuesIn(FAULTY_PACKERS),
                         [](const ::testing::TestParamInfo<Packer>& info) { return info.param.name; });

// -------------------------------------------------------------- good packers --

const Packer GOOD_PACKERS[] = {
    {"JunkedPaths", "ZIP", "zip -jq \"$@\""},
    {"StoredNotCompressed", "ZIP", "zip -0jq \"$@\""},
};

class GoodPacker : public ::testing::TestWithParam<Packer> {};

TEST_P(GoodPacker, ConvertsAndReportsAsBefore)
{
    Conversion c;
    c.run(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_EQ(c.result.exit_code, 0) << c.result.err;
    EXPECT_EQ(c.result.err.find("Error"), std::string::npos) << c.result.err;
    ASSERT_EQ(kit_test::list_dir(c.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
    kit_test::must_run({"unzip", "-jq", c.dir + "/OLD.ZIP", "-d", c.tmp / "out"}, c.tmp.path);
    std::vector<std::string> names;
    for (const SourceFile& f : source_files()) {
        names.push_back(f.host_name);
        EXPECT_EQ(kit_test::read_file(c.tmp / "out/" + f.host_name), f.bytes) << f.host_name;
    }
    EXPECT_EQ(kit_test::list_dir(c.tmp / "out"), names);
    // The summary counts the archive and the bytes it saved.
    long long saved = static_cast<long long>(c.old_tar.size()) -
                      static_cast<long long>(kit_test::read_file(c.dir + "/OLD.ZIP").size());
    ASSERT_GT(saved, 0);
    EXPECT_NE(c.result.err.find("  yelk converted 1 file(s), saving you \n    " + kbytes(saved) +
                                " Kbytes of disk space."),
              std::string::npos)
        << c.result.err;
}

INSTANTIATE_TEST_SUITE_P(ZipCheck, GoodPacker, ::testing::ValuesIn(GOOD_PACKERS),
                         [](const ::testing::TestParamInfo<Packer>& info) { return info.param.name; });

// A target of another name is still read by its content: a ZIP archive
// under .ZAP is proven like any other format that libarchive reads.
TEST(ZipCheck, OtherTargetsAreProvenByContent)
{
    Conversion c;
    c.run({"LeavesOutTheFirstFile", "ZAP", "a=$1; shift 2; zip -jq \"$a\" \"$@\""});
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_EQ(c.result.exit_code, kit_test::YELK_KEPT) << c.result.err;
    EXPECT_NE(c.result.err.find("Error: OLD.ZAP does not hold all of OLD.TAR, OLD.TAR retained"), std::string::npos)
        << c.result.err;
    EXPECT_EQ(kit_test::list_dir(c.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
}

}  // namespace
