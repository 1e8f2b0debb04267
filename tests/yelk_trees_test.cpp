// Archives with folders, by the configuration's tree lines: how a
// configuration says it has them, what the proof of a tree refuses (an
// unpacker or packer that loses a path, a folder or a date, or adds one),
// what still keeps an archive of folders, several at once, and a run killed
// half way through a tree.
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kit_test;

const std::string TAR_FLAT = "TARtar --xform=s,.*/,, -xokf";

// A configuration of a TAR line and the ZIP target, with `target_tree`
// and `tar_tree` as their tree lines ("[trees]" the twelfth line).
void tree_config(YelkScene& s, const std::string& target_tree, const std::string& tar_tree)
{
    s.config({"ZIPzip -jqMM", TAR_FLAT, "", "", "", "", "", "", "", "", "", "[trees]", target_tree, tar_tree});
}

// OLD.TAR of a file at the top, two of one name in two folders, one a
// folder deeper, and an empty folder; every file and folder dated OLD_MTIME.
std::string tree_tar(YelkScene& s, const std::string& name = "OLD.TAR")
{
    s.sources({{"TOP.TXT", text_file("top", 700)},
               {"DOCS/READ.ME", "the docs' readme\n"},
               {"SRC/READ.ME", "the source's readme\n"},
               {"SRC/LIB/CORE.C", text_file("core", 1500)}});
    mkdir((s.src + "/EMPTY").c_str(), 0755);
    for (const char* path : {"TOP.TXT", "DOCS/READ.ME", "SRC/READ.ME", "SRC/LIB/CORE.C", "SRC/LIB", "DOCS", "SRC", "EMPTY"})
        set_mtime(s.src + "/" + path, OLD_MTIME);
    return s.tar(name, {"TOP.TXT", "DOCS", "SRC", "EMPTY"});
}

// OLD.TAR kept for `reason`, byte for byte, and nothing else left.
void expect_kept_whole(const YelkScene& s, const ProcessResult& r, const std::string& old, const std::string& reason)
{
    EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
    EXPECT_NE(r.err.find("  OLD.TAR retained: " + reason + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"})) << r.err;
}

const std::vector<std::string> TREE_IN_ZIP = {"DOCS/",          "DOCS/READ.ME", "EMPTY/",  "SRC/",
                                              "SRC/LIB/",       "SRC/LIB/CORE.C", "SRC/READ.ME", "TOP.TXT"};

TEST(TreeLines, ConvertAnArchiveWithFoldersWithEveryPathFolderAndDate)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    tree_tar(s);
    tree_config(s, "ZIPzip -rqMM", "TARtar -xokf");

    ProcessResult r = s.yelk();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), TREE_IN_ZIP);
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "SRC/READ.ME"), "the source's readme\n");
    EXPECT_EQ(zip_member(s.in_run("OLD.ZIP"), "SRC/LIB/CORE.C"), text_file("core", 1500));
    // Each file's date, as unzip restores it.
    must_run({"unzip", "-q", s.in_run("OLD.ZIP"), "-d", s.tmp / "out"}, "/");
    for (const char* path : {"TOP.TXT", "DOCS/READ.ME", "SRC/LIB/CORE.C"})
        EXPECT_LE(std::llabs(static_cast<long long>(mtime_of(s.tmp / ("out/" + std::string(path))).tv_sec - OLD_MTIME)), 1) << path;
}

// An unpacker run as root gives a folder the owner and mode its archive
// stores (lhasa does): read-only, another user's, it is measured all the
// same, and WORK_DIR emptied of it.
TEST(TreeLines, FoldersOfAnotherOwnerAndReadOnlyAreMeasuredAndRemoved)
{
    REQUIRE_ARCHIVERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives a folder to another user";
    YelkScene s;
    tree_tar(s);
    s.script("ownx", "tar -xokf \"$1\" && chown -R 1234:1234 SRC DOCS && chmod 0500 SRC/LIB DOCS && chmod 0700 SRC");
    tree_config(s, "ZIPzip -rqMM", "TARownx");

    ProcessResult r = s.yelk();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), TREE_IN_ZIP);
}

// How a configuration says it has tree lines, and what it takes for an
// archive to go by them: without "[trees]", with a tree line of only its
// extension, or with none for the target, an archive of folders is kept
// as it always was; a flat archive goes by the line itself either way.
struct ShapeCase {
    std::string name;
    std::vector<std::string> lines;
    bool converts_tree;
};
PRINTS_AS_NAME(ShapeCase)

const ShapeCase SHAPE_CASES[] = {
    {"NoTreeLines", {"ZIPzip -jqMM", TAR_FLAT}, false},
    {"MarkInOtherCase", {"ZIPzip -jqMM", TAR_FLAT, "", "", "", "", "", "", "", "", "", "[TREES]  ", "ZIPzip -rqMM", "TARtar -xokf"}, true},
    {"SourceTreeLineOfOnlyItsExtension", {"ZIPzip -jqMM", TAR_FLAT, "", "", "", "", "", "", "", "", "", "[trees]", "ZIPzip -rqMM", "TAR"}, false},
    {"NoTreeLineForTheTarget", {"ZIPzip -jqMM", TAR_FLAT, "", "", "", "", "", "", "", "", "", "[trees]", "", "TARtar -xokf"}, false},
};

class TreeShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(TreeShape, DecidesWhetherAnArchiveOfFoldersConverts)
{
    REQUIRE_ARCHIVERS();
    const ShapeCase& c = GetParam();
    YelkScene s;
    std::string tree = tree_tar(s);
    s.tar_of("FLAT.TAR", {{"ONE.TXT", "one\n"}, {"TWO.TXT", "two\n"}});
    s.config(c.lines);

    ProcessResult r = s.yelk();

    EXPECT_EQ(zip_names(s.in_run("FLAT.ZIP")), (std::vector<std::string>{"ONE.TXT", "TWO.TXT"})) << r.err;
    if (c.converts_tree) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), TREE_IN_ZIP);
    } else {
        EXPECT_EQ(r.exit_code, YELK_KEPT) << r.err;
        EXPECT_NE(r.err.find("  OLD.TAR retained: cannot be repacked (holds directories)\n"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), tree);
    }
}

INSTANTIATE_TEST_SUITE_P(TreeLines, TreeShape, testing::ValuesIn(SHAPE_CASES),
                         [](const testing::TestParamInfo<ShapeCase>& i) { return i.param.name; });

TEST(TreeLines, OfAnotherExtensionThanTheirLineStopTheRunBeforeAnything)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string tree = tree_tar(s);
    s.config({"ZIPzip -jqMM", "ARCnomarch", TAR_FLAT, "", "", "", "", "", "", "", "", "[trees]", "ZIPzip -rqMM",
              "TARtar -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("Fatal Error : Yelk.Cfg line 14 names TAR, not ARC as its line 2, program halted!"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg"}));
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), tree);
}

// Tree lines that lose or add a path, a folder or a date, made of the
// real tar and zip and a change after them: the proof refuses each, the
// old archive stays byte for byte, nothing is left behind.
struct FaultCase {
    std::string name;
    std::string unpack_after;  // run in WORK_DIR after tar has unpacked
    std::string pack;          // the packer, given the new archive as $1 and "." as $2 in WORK_DIR
    std::string reason;
};

const std::string ZIP_WHOLE = "zip -rqMM \"$1\" \"$2\"";
PRINTS_AS_NAME(FaultCase)

const FaultCase FAULT_CASES[] = {
    {"UnpackerFlattens", "mv SRC/LIB/CORE.C . && rmdir SRC/LIB", ZIP_WHOLE,
     "not unpacked whole (SRC/LIB/CORE.C renamed CORE.C)"},
    {"UnpackerLosesTheEmptyFolder", "rmdir EMPTY", ZIP_WHOLE, "not unpacked whole (EMPTY missing)"},
    {"UnpackerAddsAFolder", "mkdir EXTRA", ZIP_WHOLE, "not unpacked whole (EXTRA not in the archive)"},
    {"UnpackerAddsAFile", "echo more > SRC/MORE.TXT", ZIP_WHOLE, "not unpacked whole (SRC/MORE.TXT not in the archive)"},
    {"UnpackerMovesAFileToAnotherFolder", "mv SRC/LIB/CORE.C DOCS/", ZIP_WHOLE,
     "not unpacked whole (SRC/LIB/CORE.C renamed DOCS/CORE.C)"},
    {"UnpackerRedatesAFileInAFolder", "touch SRC/LIB/CORE.C", ZIP_WHOLE, "not unpacked whole (dates not kept)"},
    {"UnpackerLeavesALinkInAFolder", "ln -s /etc/passwd SRC/LINK", ZIP_WHOLE,
     "not unpacked whole (the unpacker wrote something other than files)"},
    {"PackerFlattens", "", "zip -jrqMM \"$1\" TOP.TXT DOCS SRC/LIB EMPTY", "the new archive does not hold all of it"},
    {"PackerLeavesOutFolderEntries", "", "zip -rqMMD \"$1\" \"$2\"", "the new archive does not hold all of it"},
    {"PackerAddsAFileFromOutside", "", ZIP_WHOLE + " && zip -qMM \"$1\" ../Yelk.Cfg",
     "the new archive does not hold all of it"},
    {"PackerLeavesOutAFile", "", ZIP_WHOLE + " && zip -qd \"$1\" SRC/READ.ME", "the new archive does not hold all of it"},
};

class TreeProof : public testing::TestWithParam<FaultCase> {};

TEST_P(TreeProof, RefusesWhatLosesOrAddsAPathAFolderOrADate)
{
    REQUIRE_ARCHIVERS();
    const FaultCase& c = GetParam();
    YelkScene s;
    std::string tree = tree_tar(s);
    s.script("treex", "tar -xokf \"$1\" || exit 1\n" + (c.unpack_after.empty() ? std::string(":") : c.unpack_after));
    s.script("treezip", c.pack);
    tree_config(s, "ZIPtreezip", "TARtreex");

    ProcessResult r = s.yelk();

    expect_kept_whole(s, r, tree, c.reason);
}

INSTANTIATE_TEST_SUITE_P(TreeLines, TreeProof, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// What no tree can carry keeps the archive though the lines have trees.
struct KeptCase {
    std::string name;
    std::vector<std::string> tar_args;  // after "tar cf OLD.TAR", in the source tree
    std::string setup;                  // run in the source tree first
    std::string reason;
};
PRINTS_AS_NAME(KeptCase)

const KeptCase KEPT_CASES[] = {
    {"ALinkInAFolder", {"DIR"}, "mkdir DIR && echo x > DIR/A && ln -s A DIR/LINK", "cannot be repacked (holds a link)"},
    {"APathThroughDotDot", {"-P", "DIR/../../ESCAPE"}, "mkdir DIR && echo x > ../ESCAPE",
     "cannot be repacked (holds a path outside the archive)"},
    {"APathFromTheRoot", {"-P", "/etc/hostname"}, "true", "cannot be repacked (holds a path outside the archive)"},
    {"FoldersDeeperThanAnyArchivesOwn", {"D"},
     "p=D; for i in $(seq 130); do p=$p/D; done; mkdir -p $p && echo deep > $p/DEEP.TXT",
     "cannot be repacked (holds folders too deep)"},
    {"AFifoInAFolder", {"DIR"}, "mkdir DIR && echo x > DIR/A && mkfifo DIR/PIPE", "cannot be repacked (holds a device or special file)"},
};

class TreeKept : public testing::TestWithParam<KeptCase> {};

TEST_P(TreeKept, ArchiveThatNoTreeCarries)
{
    REQUIRE_ARCHIVERS();
    const KeptCase& c = GetParam();
    YelkScene s;
    must_run({"sh", "-c", c.setup}, s.src);
    std::vector<std::string> argv = {"tar", "cf", s.in_run("OLD.TAR")};
    argv.insert(argv.end(), c.tar_args.begin(), c.tar_args.end());
    must_run(argv, s.src);
    std::string old = read_file(s.in_run("OLD.TAR"));
    tree_config(s, "ZIPzip -rqMM", "TARtar -xokf");

    ProcessResult r = s.yelk();

    expect_kept_whole(s, r, old, c.reason);
}

INSTANTIATE_TEST_SUITE_P(TreeLines, TreeKept, testing::ValuesIn(KEPT_CASES),
                         [](const testing::TestParamInfo<KeptCase>& i) { return i.param.name; });

// A tree in two gzip members, one after the other, which tar reads as
// one: what follows the first stream is proved by nothing, and that, not
// its folders, is why it is kept.
TEST(TreeLines, ATreeInTwoCompressedStreamsIsKeptForTheSecond)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    tree_tar(s, "PART.TAR");
    must_run({"sh", "-c", "gzip -c PART.TAR > OLD.TAR && gzip -c PART.TAR >> OLD.TAR && rm PART.TAR"}, s.dir);
    std::string old = read_file(s.in_run("OLD.TAR"));
    tree_config(s, "ZIPzip -rqMM", "TARtar -xokf");

    ProcessResult r = s.yelk();

    expect_kept_whole(s, r, old, "cannot be proven (a second compressed stream)");
}

TEST(TreeLines, SeveralTreesAtOnceEachWithItsOwnPaths)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    for (const std::string n : {"A", "B", "C", "D"})
        s.tar_of(n + ".TAR", {{n + "/IN/" + n + ".TXT", text_file(n, 900)}, {"SAME/READ.ME", "readme of " + n + "\n"}});
    tree_config(s, "ZIPzip -rqMM", "TARtar -xokf");

    ProcessResult r = s.yelk({}, {{"YELK_JOBS", "4"}});

    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string n : {"A", "B", "C", "D"}) {
        EXPECT_EQ(zip_member(s.in_run(n + ".ZIP"), n + "/IN/" + n + ".TXT"), text_file(n, 900));
        EXPECT_EQ(zip_member(s.in_run(n + ".ZIP"), "SAME/READ.ME"), "readme of " + n + "\n");
    }
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP", "D.ZIP", "Yelk.Cfg"})) << r.err;
}

// Killed while its unpacker has left half a tree in WORK_DIR: the next run
// clears the tree and converts the archive.
TEST(TreeLines, ARunKilledWithATreeInWorkDirIsHealedByTheNext)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string tree = tree_tar(s);
    const std::string started = s.tmp / "unpacking";
    s.script("slowx", "tar -xokf \"$1\" || exit 1\n: > '" + started + "'\nsleep 30");
    tree_config(s, "ZIPzip -rqMM", "TARslowx");
    RunningYelk run = launch_yelk(s);
    for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(access(started.c_str(), F_OK), 0) << "the unpacker never ran";
    kill(-run.pid, SIGKILL);
    int status = 0;
    waitpid(run.pid, &status, 0);
    close(run.err_fd);
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), tree);
    tree_config(s, "ZIPzip -rqMM", "TARtar -xokf");

    ProcessResult r = s.yelk();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(zip_names(s.in_run("OLD.ZIP")), TREE_IN_ZIP);
}

}  // namespace
