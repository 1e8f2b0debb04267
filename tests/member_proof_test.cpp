// yelk's proof that the unpacker left every member of the old archive, run
// end to end: for every format of the shipped configuration, an archive made
// by the format's own archiver is unpacked by the configured unpacker
// wrapped in a script that exits 0 after dropping a member, cutting one
// short, changing one, or folding two members of one name into one. Each
// must keep the old archive; the wrapper that does nothing must convert.
// Then the new archives of targets other than ZIP, proven the same way.
#include "test_support.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <sys/stat.h>

namespace {

using kit_test::ProcessResult;

const std::string CONFIG_PATH = std::string(EXAMPLES_DIR) + "/Yelk.Cfg";

// The command that the shipped configuration gives `ext`.
std::string shipped_command(const std::string& ext)
{
    std::string text = kit_test::read_file(CONFIG_PATH);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::string line_ext = line.substr(0, 3);
        line_ext.erase(line_ext.find_last_not_of(' ') + 1);
        if (line_ext == ext)
            return line.substr(3);
        start = end + 2;
    }
    return "false";
}

struct SourceFile {
    std::string path;  // relative to where the archiver runs
    std::string bytes;
};

// DATA.BIN hardly compresses; byte 10 of it is 'D', which the faults change.
std::vector<SourceFile> plain_files()
{
    std::string data = kit_test::random_bytes(6000, 7);
    data[10] = 'D';
    std::string text;
    for (int i = 1; i <= 60; ++i)
        text += "Line " + std::to_string(i) + " of the notes.\r\n";
    return {{"DATA.BIN", data}, {"README.TXT", text}};
}

// Two members named README in two directories, of different sizes.
std::vector<SourceFile> clashing_files()
{
    return {{"DATA.BIN", plain_files()[0].bytes}, {"A/README", "first readme\n"}, {"B/README", "the second readme\n"}};
}

struct Format {
    std::string name;
    std::string ext;
    std::vector<std::string> creator;  // the archive and the member paths follow
    bool spliced;  // one name twice only by joining two archives (the ARC family stores no paths)
};

void PrintTo(const Format& f, std::ostream* os)
{
    *os << f.name;
}

// No archiver for ARK or PAK is packaged: both unpackers read ARC archives,
// and unar, the PAK unpacker, writes none.
const Format FORMATS[] = {
    {"Arc", "ARC", {"arc", "a"}, true},     {"Ark", "ARK", {"arc", "a"}, true},
    {"Pak", "PAK", {"arc", "a"}, true},     {"Arj", "ARJ", {"arj", "a"}, false},
    {"Lzh", "LZH", {"jlha", "a"}, false},   {"Lha", "LHA", {"jlha", "a"}, false},
    {"Cab", "CAB", {"gcab", "-c", "-z"}, false}, {"SevenZip", "7Z", {"7z", "a"}, false},
    {"Tar", "TAR", {"tar", "cf"}, false},   {"TarGzip", "TGZ", {"tar", "czf"}, false},
};

// The yelk scene; the archives are made in its source tree.
struct Scene : kit_test::YelkScene {
    std::string make = src;
    std::string old_bytes;
    ProcessResult result;

    // `name` in `dir` made by the format's archiver from `files`.
    void make_archive(const Format& f, const std::vector<SourceFile>& files, const std::string& name)
    {
        std::vector<std::string> argv = f.creator;
        argv.push_back(make + "/" + name);
        for (const SourceFile& s : files) {
            std::size_t slash = s.path.find('/');
            if (slash != std::string::npos)
                mkdir((make + "/" + s.path.substr(0, slash)).c_str(), 0755);
            kit_test::write_file(make + "/" + s.path, s.bytes);
            argv.push_back(s.path);
        }
        kit_test::must_run(argv, make);
    }

    // OLD.<ext>: the files as one archive, or (spliced) as the first file's
    // archive without its end record followed by one archive per other file.
    void make_old(const Format& f, const std::vector<SourceFile>& files)
    {
        std::string old;
        if (!f.spliced) {
            ASSERT_NO_FATAL_FAILURE(make_archive(f, files, "OLD.ARX"));
            old = kit_test::read_file(make + "/OLD.ARX");
        } else {
            for (std::size_t i = 0; i < files.size(); ++i) {
                std::string part = "P" + std::to_string(i) + ".ARC";
                ASSERT_NO_FATAL_FAILURE(make_archive(f, std::vector<SourceFile>{files[i]}, part));
                std::string bytes = kit_test::read_file(make + "/" + part);
                ASSERT_EQ(bytes.substr(bytes.size() - 2), std::string("\x1a\x00", 2)) << part;
                old += i + 1 < files.size() ? bytes.substr(0, bytes.size() - 2) : bytes;
            }
        }
        old_bytes = old;
        kit_test::write_file(dir + "/OLD." + f.ext, old);
    }

    void yelk(const std::string& config)
    {
        kit_test::write_file(dir + "/Yelk.Cfg", config);
        result = YelkScene::yelk();
    }
};

// A configuration line: the extension in three columns, then the command.
std::string config_line(const std::string& ext, const std::string& command)
{
    return (ext + "   ").substr(0, 3) + command + "\r\n";
}

// Member names as unzip lists them, each with its bytes.
std::map<std::string, std::string> zip_members(const std::string& zip)
{
    std::map<std::string, std::string> members;
    ProcessResult list = kit_test::run({"unzip", "-Z1", zip});
    EXPECT_EQ(list.exit_code, 0) << zip << "\n" << list.err;
    std::size_t start = 0;
    for (std::size_t end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = list.out.substr(start, end - start);
        members[name] = kit_test::run({"unzip", "-p", zip, name}).out;
    }
    return members;
}

void require_tools(const Format& f)
{
    std::string unpacker = shipped_command(f.ext);
    for (const std::string& tool : {f.creator[0], unpacker.substr(0, unpacker.find(' ')), std::string("zip"),
                                    std::string("unzip")})
        KIT_REQUIRE_TOOL(tool);
}

// What the wrapped unpacker does after the real one, in WORK_DIR. The names
// on the disk are those the unpacker chose: upper case as stored, or lower.
struct Fault {
    std::string name;
    bool clashing;        // the archive holds two members named README
    std::string after;    // shell text run after the real unpacker
    std::string why;      // what the proof says
};

const Fault FAULTS[] = {
    {"DropsAMember", false, "rm -f DATA.BIN data.bin", "was not unpacked whole (DATA.BIN missing)"},
    {"CutsAMemberShort", false, "for f in DATA.BIN data.bin; do [ -f $f ] && truncate -s -1 $f; done",
     "was not unpacked whole (DATA.BIN changed)"},
    {"ChangesAByteOfAMember", false,
     "for f in DATA.BIN data.bin; do [ -f $f ] && printf E | dd of=$f bs=1 seek=10 conv=notrunc status=none; done",
     "was not unpacked whole (DATA.BIN changed)"},
    {"RenamesAMember", false, "for f in DATA.BIN data.bin; do [ -f $f ] && mv $f DATA_1.BIN; done",
     "was not unpacked whole (DATA.BIN renamed DATA_1.BIN)"},
    {"TouchesAMember", false, "for f in DATA.BIN data.bin; do [ -f $f ] && touch -d 2010-01-01 $f; done",
     "was not unpacked whole (dates not kept)"},
    // Whatever the real unpacker did with the second README (kept it under
    // another name, refused it, or wrote it over the first), one is left:
    // the member in a folder keeps the archive, and two of one name where
    // the format holds no folders are not both there.
    {"FoldsTwoMembersOfOneName", true, "rm -f README_1 readme_1", ""},
};

// What keeps an archive of the clashing files.
std::string clash_kept(const Format& f)
{
    return f.spliced ? "was not unpacked whole (README missing)" : "cannot be repacked (holds directories)";
}

struct FaultCase {
    Format format;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.format.name << "/" << c.fault.name;
}

std::vector<FaultCase> fault_cases()
{
    std::vector<FaultCase> cases;
    for (const Format& f : FORMATS)
        for (const Fault& fault : FAULTS)
            cases.push_back({f, fault});
    return cases;
}

class FaultyUnpacker : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyUnpacker, KeepsTheOldArchive)
{
    const FaultCase& c = GetParam();
    require_tools(c.format);
    Scene r;
    ASSERT_NO_FATAL_FAILURE(r.make_old(c.format, c.fault.clashing ? clashing_files() : plain_files()));
    ASSERT_NO_FATAL_FAILURE(r.script("unpack", shipped_command(c.format.ext) + " \"$@\"\n" + c.fault.after + "\nexit 0"));
    std::string old_name = "OLD." + c.format.ext;

    r.yelk("ZIPzip -jqMM\r\n" + config_line(c.format.ext, "unpack"));

    EXPECT_EQ(r.result.exit_code, kit_test::YELK_KEPT) << r.result.err;
    std::string why = c.fault.clashing ? clash_kept(c.format) : c.fault.why;
    EXPECT_NE(r.result.err.find("Error: " + old_name + " " + why + ", " + old_name + " retained"), std::string::npos)
        << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{old_name, "Yelk.Cfg"})) << r.result.err;
    EXPECT_EQ(kit_test::read_file(r.dir + "/" + old_name), r.old_bytes) << old_name << " changed";
}

INSTANTIATE_TEST_SUITE_P(EachSourceFormat, FaultyUnpacker, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return info.param.format.name + "_" + info.param.fault.name;
                         });

class WrappedUnpacker : public testing::TestWithParam<Format> {};

// The same wrapper doing nothing after the real unpacker: the proof passes
// and the new archive holds every member.
TEST_P(WrappedUnpacker, ThatLeavesEveryMemberConverts)
{
    const Format& f = GetParam();
    require_tools(f);
    Scene r;
    std::vector<SourceFile> files = plain_files();
    ASSERT_NO_FATAL_FAILURE(r.make_old(f, files));
    ASSERT_NO_FATAL_FAILURE(r.script("unpack", shipped_command(f.ext) + " \"$@\""));

    r.yelk("ZIPzip -jqMM\r\n" + config_line(f.ext, "unpack"));

    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.result.err;
    std::map<std::string, std::string> want;
    for (const SourceFile& s : files)
        want[s.path] = s.bytes;
    std::map<std::string, std::string> got;
    for (const auto& m : zip_members(r.dir + "/OLD.ZIP"))
        got[kit_test::run({"sh", "-c", "printf %s \"$0\" | tr a-z A-Z", m.first}).out] = m.second;
    EXPECT_TRUE(got == want) << "OLD.ZIP does not hold exactly the original files";
}

// Two members of one name with the configured unpacker as shipped: where
// they lie in two folders the archive is kept for its folders, whatever the
// unpacker did (7z e renames the second, tar refuses it); the ARC family
// holds no folders, and its unpackers write the second over the first.
TEST_P(WrappedUnpacker, ShippedUnpackerWithTwoMembersOfOneName)
{
    const Format& f = GetParam();
    require_tools(f);
    Scene r;
    std::vector<SourceFile> files = clashing_files();
    ASSERT_NO_FATAL_FAILURE(r.make_old(f, files));
    std::string old_name = "OLD." + f.ext;
    std::string unpacker = shipped_command(f.ext);

    r.yelk("ZIPzip -jqMM\r\n" + config_line(f.ext, unpacker));

    EXPECT_EQ(r.result.exit_code, kit_test::YELK_KEPT) << r.result.err;
    EXPECT_NE(r.result.err.find("Error: " + old_name + " " + clash_kept(f) + ", " + old_name + " retained"),
              std::string::npos)
        << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{old_name, "Yelk.Cfg"})) << r.result.err;
    EXPECT_EQ(kit_test::read_file(r.dir + "/" + old_name), r.old_bytes);
}

INSTANTIATE_TEST_SUITE_P(EachSourceFormat, WrappedUnpacker, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<Format>& info) { return info.param.name; });

// ---------------------------------------------- members that are not files --

// An archive whose members are not all plain files is not provable as the
// flat files of WORK_DIR, even when the unpacker leaves nothing behind that
// the earlier check would see.
struct NotFlatCase {
    std::string name;
    std::string ext;
    std::string make;      // shell text run in the scratch directory; writes OLD.<ext>
    std::string unpacker;  // the configured command
    std::string script;    // the script "unpack", when that is the command
    std::string why;       // what keeps it
};

void PrintTo(const NotFlatCase& c, std::ostream* os)
{
    *os << c.name;
}

const NotFlatCase NOT_FLAT_CASES[] = {
    // 7z e writes the member of a directory, not the directory.
    // 7z e makes the directory, which the check of WORK_DIR sees; an
    // unpacker that makes none leaves only the file.
    {"SevenZipDirectoryEntry", "7Z", "mkdir SUB && echo inner > SUB/INNER.TXT && 7z a -bd OLD.7Z SUB >/dev/null",
     "unpack", "7z e -y -aou -bd -p- \"$@\" >/dev/null && rmdir SUB", "holds directories"},
    {"SevenZipEncrypted", "7Z", "echo secret > DATA.TXT && 7z a -bd -pword OLD.7Z DATA.TXT >/dev/null",
     "7z e -y -aou -bd -pword", "", "holds an encrypted member"},
    {"ArjGarbled", "ARJ", "echo secret > DATA.TXT && arj a -gword OLD.ARJ DATA.TXT >/dev/null", "arj e -y -gword", "",
     "holds an encrypted member"},
    // An unpacker that fails on a member it cannot decrypt: the member, not
    // the unpacker, is what keeps the archive.
    {"SevenZipEncryptedUnpackerFails", "7Z", "echo secret > DATA.TXT && 7z a -bd -pword OLD.7Z DATA.TXT >/dev/null",
     "7z e -y -aou -bd -p-", "", "holds an encrypted member"},
};

class NotFlat : public testing::TestWithParam<NotFlatCase> {};

TEST_P(NotFlat, CannotBeRepackedAndTheArchiveIsKept)
{
    const NotFlatCase& c = GetParam();
    KIT_REQUIRE_TOOL(c.ext == "ARJ" ? "arj" : "7z");
    KIT_REQUIRE_TOOL("zip");
    Scene r;
    if (!c.script.empty()) {
        ASSERT_NO_FATAL_FAILURE(r.script("unpack", c.script));
    }
    kit_test::must_run({"sh", "-c", c.make}, r.make);
    std::string old_name = "OLD." + c.ext;
    r.old_bytes = kit_test::read_file(r.make + "/" + old_name);
    kit_test::write_file(r.dir + "/" + old_name, r.old_bytes);

    r.yelk("ZIPzip -jqMM\r\n" + config_line(c.ext, c.unpacker));

    EXPECT_EQ(r.result.exit_code, kit_test::YELK_KEPT) << r.result.err;
    EXPECT_NE(r.result.err.find("Error: " + old_name + " cannot be repacked (" + c.why + "), " + old_name + " retained"),
              std::string::npos)
        << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{old_name, "Yelk.Cfg"})) << r.result.err;
    EXPECT_EQ(kit_test::read_file(r.dir + "/" + old_name), r.old_bytes);
}

INSTANTIATE_TEST_SUITE_P(MemberProof, NotFlat, testing::ValuesIn(NOT_FLAT_CASES),
                         [](const testing::TestParamInfo<NotFlatCase>& info) { return info.param.name; });

// A self-extractor whose stub holds an LZH archive of its own before the one
// that lists the rest of the file: an unpacker that takes the last one
// leaves the first one's members out, so the file is kept.
TEST(MemberProof, ArchiveInAStubKeepsTheFile)
{
    KIT_REQUIRE_TOOL("jlha");
    KIT_REQUIRE_TOOL("lhasa");
    KIT_REQUIRE_TOOL("zip");
    Scene r;
    kit_test::write_file(r.make + "/a.txt", "in the first archive\n");
    kit_test::write_file(r.make + "/b.txt", "in the second archive\n");
    kit_test::must_run({"jlha", "a", "A.LZH", "a.txt"}, r.make);
    kit_test::must_run({"jlha", "a", "B.LZH", "b.txt"}, r.make);
    // A DOS executable's header, its image 100 bytes long.
    std::string stub = std::string("MZ\x64\x00\x01\x00", 6);
    stub.resize(100, '\x90');
    r.old_bytes = stub + kit_test::read_file(r.make + "/A.LZH") + kit_test::read_file(r.make + "/B.LZH");
    kit_test::write_file(r.dir + "/JOINED.LZH", r.old_bytes);

    r.yelk("ZIPzip -jqMM\r\nLZHlhasa xfiq\r\n");

    EXPECT_EQ(r.result.exit_code, kit_test::YELK_KEPT) << r.result.err;
    EXPECT_NE(r.result.err.find("  JOINED.LZH retained: cannot be proven (an archive in its stub)\n"), std::string::npos)
        << r.result.err;
    EXPECT_EQ(kit_test::read_file(r.dir + "/JOINED.LZH"), r.old_bytes);
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{"JOINED.LZH", "Yelk.Cfg"})) << r.result.err;
}

// A format that no reader of the kit knows converts as before, unproven.
TEST(MemberProof, UnknownFormatConvertsUnproven)
{
    KIT_REQUIRE_TOOL("zip");
    Scene r;
    kit_test::write_file(r.dir + "/OLD.XYZ", "not an archive of any kind\n");
    ASSERT_NO_FATAL_FAILURE(r.script("unxyz", "printf 'unpacked\\n' > DATA.TXT"));

    r.yelk("ZIPzip -jqMM\r\nXYZunxyz\r\n");

    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"}));
}

// ---------------------------------------------- new archives of other targets --

struct TargetCase {
    std::string name;
    std::string ext;
    std::string tool;
    std::string packer;  // $1 the new archive, then the files of WORK_DIR
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

// The packers run from the run directory with WORK_DIR's files as given;
// each stores the files' own names, as zip -j does (WORK_DIR/ in front would
// be a folder the old archive did not hold).
// Each packer starts from PLAIN: the new archive's path in $a, and the files'
// own names, in their directory.
const std::string PLAIN = "a=$PWD/$1; shift; d=${1%/*}; for f; do set -- \"$@\" \"${f##*/}\"; shift; done; cd \"$d\"\n";

const TargetCase TARGETS[] = {
    {"SevenZip", "7Z", "7z", PLAIN + "7z a -bd -y \"$a\" \"$@\" >/dev/null"},
    {"Tar", "TAR", "tar", PLAIN + "tar cf \"$a\" \"$@\""},
    {"Cab", "CAB", "gcab", "a=$1; shift; gcab -c -n -z \"$a\" \"$@\""},
    {"Lzh", "LZH", "jlha", PLAIN + "jlha a \"$a\" \"$@\" >/dev/null"},
    // ARC is read by the kit's own reader, so it is proven too.
    {"Arc", "ARC", "arc", "a=$1; shift; arc a \"$a\" \"$@\" >/dev/null"},
};

class OtherTarget : public testing::TestWithParam<TargetCase> {};

void run_to_target(Scene& r, const TargetCase& t, const std::string& packer_body)
{
    std::vector<std::string> tar_argv = {"tar", "cf", r.dir + "/OLD.SRC"};
    for (const SourceFile& s : plain_files()) {
        kit_test::write_file(r.make + "/" + s.path, s.bytes);
        tar_argv.push_back(s.path);
    }
    kit_test::must_run(tar_argv, r.make);
    r.old_bytes = kit_test::read_file(r.dir + "/OLD.SRC");
    ASSERT_NO_FATAL_FAILURE(r.script("pack", packer_body));
    r.yelk(config_line(t.ext, "pack") + "SRCtar xf\r\n");
}

TEST_P(OtherTarget, GoodPackerConverts)
{
    const TargetCase& t = GetParam();
    KIT_REQUIRE_TOOL(t.tool);
    KIT_REQUIRE_TOOL("tar");
    Scene r;
    ASSERT_NO_FATAL_FAILURE(run_to_target(r, t, t.packer));
    EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{"OLD." + t.ext, "Yelk.Cfg"})) << r.result.err;
}

// Faults of a packer that exits 0: a file left out, an archive cut short.
TEST_P(OtherTarget, FaultyPackerIsCaught)
{
    const TargetCase& t = GetParam();
    KIT_REQUIRE_TOOL(t.tool);
    KIT_REQUIRE_TOOL("tar");
    const std::string leaves_out = "a=$1; shift 2; set -- \"$a\" \"$@\"\n" + t.packer;
    const std::string cuts = t.packer + "\ntruncate -s $(( $(stat -c %s \"$a\") * 2 / 3 )) \"$a\"";
    std::vector<std::string> bodies = {leaves_out, cuts};
    // A packer that keeps the folder it was given the files in, and one
    // that dates every file alike.
    if (t.ext == "TAR")
        bodies.insert(bodies.end(), {"a=$1; shift; tar cf \"$a\" \"$@\"", PLAIN + "tar cf \"$a\" --mtime=@0 \"$@\""});
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        Scene r;
        ASSERT_NO_FATAL_FAILURE(run_to_target(r, t, body));
        std::string new_name = "OLD." + t.ext;
        EXPECT_EQ(r.result.exit_code, kit_test::YELK_KEPT) << r.result.err;
        EXPECT_NE(r.result.err.find("Error: " + new_name + " does not hold all of OLD.SRC, OLD.SRC retained"),
                  std::string::npos)
            << r.result.err;
        EXPECT_EQ(kit_test::list_dir(r.dir), (std::vector<std::string>{"OLD.SRC", "Yelk.Cfg"})) << r.result.err;
        EXPECT_EQ(kit_test::read_file(r.dir + "/OLD.SRC"), r.old_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(MemberProof, OtherTarget, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

}  // namespace
