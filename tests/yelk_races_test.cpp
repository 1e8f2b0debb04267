// yelk against archivers that lie and files that come and go while it works:
// a new archive of a known format that no reader can read, an old archive
// with junk in front that its unpacker skips, a file that takes the new
// name during the run, a case twin of the old archive made meanwhile.
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kit_test;

// A 7Z target whose packer runs 7z and then writes garbage in its place:
// the kit reads 7Z, so an unreadable one is no proof, and TAR stays.
TEST(LyingArchiver, UnreadableNewArchiveOfAKnownFormatKeepsTheOld)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("7z");
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    s.script("lying7z", "7z \"$@\" >/dev/null || exit 1\n"
                        "for a; do case $a in *.7Z|*.7z) printf 'not a 7z archive at all' > \"$a\";; esac; done");
    s.config({"7Z lying7z a -bd", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    expect_retained(s, r, old_tar, "Error: OLD.7Z does not hold all of OLD.TAR, OLD.TAR retained",
                    "the new archive does not hold all of it", "OLD.7Z");
}

// One byte in front of an ARC archive: nomarch skips it, the kit's reader
// does not know the file. It is not converted unproven, for nomarch keeps
// only the last of two members of one name.
TEST(LyingArchiver, ArchiveOfAKnownFormatThatNoReaderReadsIsKept)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("arc");
    KIT_REQUIRE_TOOL("nomarch");
    YelkScene s;
    s.sources({{"README", "first readme\n"}});
    kit_test::must_run({"arc", "a", s.dir + "/PLAIN.ARC", "README"}, s.src);
    std::string junk = "X" + read_file(s.in_run("PLAIN.ARC"));
    ASSERT_EQ(unlink(s.in_run("PLAIN.ARC").c_str()), 0);
    write_file(s.in_run("OLD.ARC"), junk);
    s.config({"ZIPzip -jqMM", "ARCnomarch -U"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, kit_test::YELK_KEPT) << r.err;
    EXPECT_NE(r.err.find("Error: OLD.ARC cannot be proven, OLD.ARC retained"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  OLD.ARC retained: cannot be proven"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.ARC")), junk);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ARC", "Yelk.Cfg"}));
}

// Another process puts OLD.ZIP in place while the archive is unpacked: it
// is someone else's, so it is neither added to nor deleted, and the run
// stops as the guard does.
TEST(Races, NewNameTakenDuringTheRunIsLeftToItsOwner)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    const std::string theirs = "an archive of another owner";
    s.script("tt", "tar \"$@\" || exit 1\nprintf '" + theirs + "' > ../OLD.ZIP");
    s.config({"ZIPzip -jqMM", "TARtt --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("OLD.ZIP already exists! OLD.TAR retained."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.ZIP")), theirs);
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

// Another process puts OLD.ZIP in place while the packer runs, which
// writes its archive in the pack directory: whether the packer then fails,
// writes nothing, or writes its archive, the file of the new name is not
// the kit's, and stays as its owner made it, the old archive with it.
struct TakenWhilePacking {
    std::string name;
    std::string packer_end;  // after the other process's file is made
    int exit_code;
    std::string message;
};
PRINTS_AS_NAME(TakenWhilePacking)

const TakenWhilePacking TAKEN_WHILE_PACKING[] = {
    {"PackerFails", "exit 1", YELK_KEPT, "Error: packing OLD.ZIP failed, OLD.TAR retained"},
    {"PackerWritesNothing", "exit 0", YELK_STOPPED, "Error: OLD.ZIP not found, OLD.TAR retained"},
    {"PackerWritesItsArchive", "exec zip \"$@\"", YELK_STOPPED, "OLD.ZIP already exists! OLD.TAR retained."},
};

class NewNameTakenWhilePacking : public testing::TestWithParam<TakenWhilePacking> {};

TEST_P(NewNameTakenWhilePacking, IsLeftToItsOwner)
{
    REQUIRE_ARCHIVERS();
    const TakenWhilePacking& c = GetParam();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    const std::string theirs = "an archive of another owner";
    s.script("zz", "printf '" + theirs + "' > OLD.ZIP\n" + c.packer_end);
    s.config({"ZIPzz -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.ZIP")), theirs);
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "OLD.ZIP", "Yelk.Cfg"})) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Races, NewNameTakenWhilePacking, testing::ValuesIn(TAKEN_WHILE_PACKING),
                         [](const testing::TestParamInfo<TakenWhilePacking>& i) { return i.param.name; });

// A case twin of the old archive made while it is packed answers to the
// same DOS name; the archive converted is the one deleted, never the twin.
TEST(Races, CaseTwinMadeDuringTheRunIsNotTheOneDeleted)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    s.tar_of("old.tar", OLD_MEMBERS);
    const std::string twin = "made while old.tar was converted";
    s.script("zipthen", "zip \"$@\" || exit 1\nprintf '" + twin + "' > OLD.TAR");
    s.config({"ZIPzipthen -jqMM", "TARtar --xform=s,.*/,, -xokf"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.TAR", "Yelk.Cfg", "old.zip"})) << r.err;
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), twin);
    EXPECT_EQ(zip_names(s.in_run("old.zip")), (std::vector<std::string>{"alpha.txt", "beta.bin", "empty.dat"}));
}

// A case twin of WORK_DIR made while the archive is unpacked would answer
// to the name the packer's command line gives: the run stops before the
// packer runs, the old archive whole, the twin (someone else's) left be.
TEST(Races, CaseTwinOfWorkDirMadeWhileUnpackingStopsTheRunBeforeThePacker)
{
    REQUIRE_ARCHIVERS();
    YelkScene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    const std::string packed = s.tmp / "packed";
    s.script("untwin", "tar xf \"$1\" && mkdir ../WORK_DIR");
    s.script("zipped", ": > '" + packed + "'\nexec zip \"$@\"");
    s.config({"ZIPzipped -jq", "TARuntwin"});

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_NE(r.err.find("Error: cannot enter WORK_DIR, OLD.TAR retained"), std::string::npos) << r.err;
    EXPECT_NE(access(packed.c_str(), F_OK), 0) << "the packer ran";
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
    struct stat twin {};
    EXPECT_EQ(stat(s.in_run("WORK_DIR").c_str(), &twin), 0);
}

}  // namespace
