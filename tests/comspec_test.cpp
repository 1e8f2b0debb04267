// comspec, the kit's command interpreter, run as a process: the built-in
// copy, and programs found through PATH that comspec becomes, with their
// arguments turned into host paths and nothing else interpreted.
#include "dos_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// A time with nanoseconds, which a copy must keep whole.
constexpr timespec SOURCE_MTIME = {981173107, 123456789};

// A table row prints as its name.
#define PRINTS_AS_NAME(Case) \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Scene {
    TempDir tmp;
    std::string dir = tmp / "run";
    std::string bin = tmp / "bin";

    Scene()
    {
        for (const std::string& d : {dir, bin})
            EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        // Prints each argument on a line of its own, bracketed.
        script("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    }

    void script(const std::string& name, const std::string& body)
    {
        write_file(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
        EXPECT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    }

    // Files (or, ending in '/', directories) in the run directory.
    void make(const std::vector<std::string>& names)
    {
        for (const std::string& n : names) {
            if (n.back() == '/') {
                EXPECT_EQ(mkdir((dir + "/" + n).c_str(), 0755), 0) << n;
                continue;
            }
            write_file(dir + "/" + n, "bytes of " + n + "\n");
            timespec times[2] = {SOURCE_MTIME, SOURCE_MTIME};
            EXPECT_EQ(utimensat(AT_FDCWD, (dir + "/" + n).c_str(), times, 0), 0);
        }
    }

    // comspec /c and the words of the command line.
    ProcessResult comspec(const std::vector<std::string>& words, rlim_t file_size_limit = RLIM_INFINITY) const
    {
        std::vector<std::string> argv = {"/c"};
        argv.insert(argv.end(), words.begin(), words.end());
        return wrapped({}, argv, file_size_limit);
    }

    // `wrapper` (a program that then runs comspec, or nothing), comspec and
    // its arguments as given.
    ProcessResult wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                          rlim_t file_size_limit = RLIM_INFINITY) const
    {
        std::vector<std::string> argv = wrapper;
        argv.push_back(COMSPEC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir;
        const char* path = std::getenv("PATH");
        o.env = {{"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}, {"DOS_DRIVE_C", "\x01unset"}};
        o.file_size_limit = file_size_limit;
        return kit_test::run(argv, o);
    }
};

// ------------------------------------------------------------------ copy --

struct CopyCase {
    std::string name;
    std::vector<std::string> files;  // in the run directory; "x/" is a directory
    std::vector<std::string> words;
    int want_exit;
    std::string want_out;
    std::string into;                      // directory to look into afterwards
    std::map<std::string, std::string> want_copies;  // host name in `into` -> source host name
};
PRINTS_AS_NAME(CopyCase)

class Copy : public testing::TestWithParam<CopyCase> {};

TEST_P(Copy, CopiesBytesAndTimeUnderTheDosName)
{
    const CopyCase& c = GetParam();
    Scene s;
    s.make(c.files);
    std::map<std::string, std::string> sources_before;
    for (const std::string& n : c.files)
        if (n.back() != '/')
            sources_before[n] = read_file(s.dir + "/" + n);

    ProcessResult r = s.comspec(c.words);

    EXPECT_EQ(r.exit_code, c.want_exit) << r.out << r.err;
    EXPECT_EQ(r.out, c.want_out);
    std::vector<std::string> names;
    for (const auto& [copy, source] : c.want_copies) {
        names.push_back(copy);
        std::string path = s.dir + "/" + c.into + "/" + copy;
        EXPECT_EQ(read_file(path), sources_before[source]) << copy;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_mtim.tv_sec, SOURCE_MTIME.tv_sec) << copy;
        EXPECT_EQ(st.st_mtim.tv_nsec, SOURCE_MTIME.tv_nsec) << copy;
    }
    EXPECT_EQ(list_dir(s.dir + "/" + c.into), names);
    for (const auto& [name, bytes] : sources_before)
        EXPECT_EQ(read_file(s.dir + "/" + name), bytes) << name;
}

const CopyCase COPY_CASES[] = {
    {"IntoADirectoryInUpperCase", {"old.tar", "Work_Dir/"}, {"copy", "OLD.TAR", "WORK_DIR"}, 0,
     "        1 file(s) copied\n", "Work_Dir", {{"OLD.TAR", "old.tar"}}},
    {"Wildcard", {"a.txt", "B.txt", "c.dat", "long_name.txt", "dest/"}, {"copy", "*.TXT", "DEST"}, 0,
     "        3 file(s) copied\n", "dest",  // the long name copied under its alias
     {{"A.TXT", "a.txt"}, {"B.TXT", "B.txt"}, {host::dos_alias("long_name.txt"), "long_name.txt"}}},
    {"MissingFile", {"dest/"}, {"copy", "GONE.TAR", "DEST"}, 1,
     "File not found - GONE.TAR\n        0 file(s) copied\n", "dest", {}},
    {"OntoAFileName", {"a.txt"}, {"copy", "A.TXT", "COPY.TXT"}, 0, "        1 file(s) copied\n", ".",
     {{"COPY.TXT", "a.txt"}, {"a.txt", "a.txt"}}},
};

INSTANTIATE_TEST_SUITE_P(Comspec, Copy, testing::ValuesIn(COPY_CASES),
                         [](const testing::TestParamInfo<CopyCase>& i) { return i.param.name; });

TEST(Copy, ThatCannotCompleteLeavesNoPartialFile)
{
    Scene s;
    ASSERT_EQ(mkdir((s.dir + "/dest").c_str(), 0755), 0);
    write_file(s.dir + "/BIG.DAT", std::string(100000, 'x'));

    ProcessResult r = s.comspec({"copy", "BIG.DAT", "DEST"}, 4096);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Insufficient disk space\n        0 file(s) copied\n");
    EXPECT_EQ(list_dir(s.dir + "/dest"), std::vector<std::string>{});
}

// ------------------------------------------------------- other programs --

struct ArgsCase {
    std::string name;
    std::vector<std::string> files;  // in the run directory; "x/" is a directory
    std::vector<std::string> words;  // after "args"
    std::string want_out;
};
PRINTS_AS_NAME(ArgsCase)

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, ReachTheProgramAsHostPaths)
{
    const ArgsCase& c = GetParam();
    Scene s;
    s.make(c.files);
    std::vector<std::string> before = list_dir(s.dir);
    std::vector<std::string> words = {"args"};
    words.insert(words.end(), c.words.begin(), c.words.end());

    ProcessResult r = s.comspec(words);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(list_dir(s.dir), before);  // nothing a shell would have made of them
}

const ArgsCase ARGS_CASES[] = {
    {"BackslashBecomesSlash", {}, {"SUB\\DIR\\FILE.TXT", "\\NO_SUCH"}, "[SUB/DIR/FILE.TXT]\n[/NO_SUCH]\n"},
    {"AbsoluteDosNameBecomesItsHostPath", {}, {"\\TMP", "C:\\TMP\\"}, "[/tmp]\n[C:/TMP/]\n"},
    {"WildcardSortedByDosNameAsOnDisk", {"b.txt", "A.txt", "C.TXT", "d.dat", "long_name.txt"}, {"*.TXT"},
     "[A.txt]\n[b.txt]\n[C.TXT]\n[long_name.txt]\n"},  // sorted by DOS name, its alias
    // Directories are not matched: the search mask holds no directory bit.
    {"DirectoryPartInItsOnDiskCase", {"Work_Dir/", "Work_Dir/a.txt", "Work_Dir/Sub/"}, {"WORK_DIR\\*.*"},
     "[Work_Dir/a.txt]\n"},
    // The DOS rule: anything after '*' in its field is ignored, '?' matches
    // the padding blank too.
    {"DosWildcardRule", {"ab.txt", "axb.txt", "xb.txt", "a.txt"}, {"A*B.TXT", "A?.TXT"},
     "[a.txt]\n[ab.txt]\n[axb.txt]\n[a.txt]\n[ab.txt]\n"},
    {"NoMatchIsPassedAsWritten", {"a.txt"}, {"*.XYZ", "NONE\\?.TXT"}, "[*.XYZ]\n[NONE/?.TXT]\n"},
    {"NothingIsInterpreted", {}, {";rm", "$(touch", "x)", "a|b", ">out", "`id`", "$HOME", "&&", "'q'"},
     "[;rm]\n[$(touch]\n[x)]\n[a|b]\n[>out]\n[`id`]\n[$HOME]\n[&&]\n['q']\n"},
    // A name in any case reaches the program as the file or directory it
    // names; one that names nothing is passed as written.
    {"DosNameOfAnExistingFileBecomesItsHostName",
     {"old.tar", "Work_Dir/", "Work_Dir/Sub.Txt", "Work_Dir/Inner/", "-dash.zip"},
     {"OLD.TAR", "WORK_DIR\\SUB.TXT", "work_dir", "WORK_DIR\\INNER", "NEW.ZIP", "WORK_DIR\\GONE.TXT",
      ".\\-DASH.ZIP"},
     "[old.tar]\n[Work_Dir/Sub.Txt]\n[Work_Dir]\n[Work_Dir/Inner]\n[NEW.ZIP]\n[WORK_DIR/GONE.TXT]\n"
     "[./-dash.zip]\n"},
    // An option stays an option even where a file of its name exists: a
    // "-jqmm" there must not turn zip's -MM (must match) into -m (move).
    {"AnOptionIsNeverAName", {"-jqmm", "-u"}, {"-jqMM", "-U", ".", ".."}, "[-jqMM]\n[-U]\n[.]\n[..]\n"},
    // DOS names may hold characters a shell would act on.
    {"ExpandedNamesAreNotInterpreted", {"$(id).txt", "a&b.txt", "`x`.txt"}, {"*.TXT"},
     "[$(id).txt]\n[a&b.txt]\n[`x`.txt]\n"},
};

INSTANTIATE_TEST_SUITE_P(Comspec, Arguments, testing::ValuesIn(ARGS_CASES),
                         [](const testing::TestParamInfo<ArgsCase>& i) { return i.param.name; });

struct StatusCase {
    std::string name;
    std::vector<std::string> words;
    int want_exit;  // -1: ended by want_signal
    int want_signal;
    std::string want_out;
};
PRINTS_AS_NAME(StatusCase)

class Status : public testing::TestWithParam<StatusCase> {};

// comspec becomes the program, so the program's status, or the signal that
// ended it, is comspec's own.
TEST_P(Status, IsThePrograms)
{
    const StatusCase& c = GetParam();
    Scene s;
    s.script("status", "echo ran; exit \"$1\"");
    s.script("killself", "ulimit -c 0; kill -\"$1\" $$");
    // Executable, but neither a binary nor a script with a #! line: the
    // C library's PATH search would hand it to /bin/sh.
    write_file(s.bin + "/plain", "echo ran by a shell\n");
    ASSERT_EQ(chmod((s.bin + "/plain").c_str(), 0755), 0);
    write_file(s.bin + "/notexec", "#!/bin/sh\necho ran\n");
    ASSERT_EQ(chmod((s.bin + "/notexec").c_str(), 0644), 0);
    // A program in the current directory but not on PATH.
    write_file(s.dir + "/local", "#!/bin/sh\necho local ran\n");
    ASSERT_EQ(chmod((s.dir + "/local").c_str(), 0755), 0);

    ProcessResult r = s.comspec(c.words);

    EXPECT_EQ(r.exit_code, c.want_exit) << r.err;
    EXPECT_EQ(r.signal, c.want_signal);
    EXPECT_EQ(r.out, c.want_out);
}

const StatusCase STATUS_CASES[] = {
    {"Zero", {"status", "0"}, 0, 0, "ran\n"},
    {"Seven", {"status", "7"}, 7, 0, "ran\n"},
    {"TwoHundredFiftyFive", {"status", "255"}, 255, 0, "ran\n"},
    {"KilledByTerm", {"killself", "TERM"}, -1, SIGTERM, ""},
    {"KilledBySegv", {"killself", "SEGV"}, -1, SIGSEGV, ""},
    {"KilledByKill", {"killself", "KILL"}, -1, SIGKILL, ""},
    {"UnknownProgram", {"nosuchprogram", "x"}, 1, 0, "Bad command or file name\n"},
    {"ProgramByRelativePath", {"..\\bin\\status", "5"}, 5, 0, "ran\n"},
    {"UnknownProgramByPath", {"..\\bin\\nosuch"}, 1, 0, "Bad command or file name\n"},
    {"CurrentDirectoryIsNotSearched", {"local"}, 1, 0, "Bad command or file name\n"},
    {"NoShellForAFileThatIsNoProgram", {"plain"}, 1, 0, "Bad command or file name\n"},
    {"NotExecutable", {"notexec"}, 1, 0, "Bad command or file name\n"},
};

INSTANTIATE_TEST_SUITE_P(Comspec, Status, testing::ValuesIn(STATUS_CASES),
                         [](const testing::TestParamInfo<StatusCase>& i) { return i.param.name; });

TEST(Exec, WithoutPathTheSystemDirectoriesAreSearched)
{
    Scene s;
    RunOptions o;
    o.cwd = s.dir;
    o.env = {{"PATH", "\x01unset"}};

    ProcessResult found = kit_test::run({COMSPEC_PATH, "/c", "true"}, o);
    ProcessResult missing = kit_test::run({COMSPEC_PATH, "/c", "args"}, o);

    EXPECT_EQ(found.exit_code, 0) << found.out << found.err;
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "Bad command or file name\n");
}

TEST(Exec, TheProgramTakesComspecsPlace)
{
    Scene s;
    s.script("parent", "echo \"$PPID\"");

    ProcessResult r = s.comspec({"parent"});

    // Started by comspec and waited for, its parent would be comspec; having
    // become comspec, its parent is the process that started comspec.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(getpid()) + "\n");
}

// The set of ignored signals of a process started with SIGCHLD, SIGPIPE and
// SIGXFSZ ignored, from its SigIgn line in /proc.
unsigned long long ignored_signals(const ProcessResult& r)
{
    std::size_t at = r.out.find("SigIgn:");
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 7), nullptr, 16);
}

unsigned long long bit(int sig)
{
    return 1ULL << (sig - 1);
}

TEST(Exec, TheProgramStartsWithSigchldSigpipeAndSigxfszAtTheirDefaults)
{
    Scene s;
    const std::vector<std::string> ignoring = {"env", "--ignore-signal=CHLD,PIPE,XFSZ"};
    const unsigned long long three = bit(SIGCHLD) | bit(SIGPIPE) | bit(SIGXFSZ);
    RunOptions o;
    o.cwd = s.dir;
    std::vector<std::string> direct = ignoring;
    direct.insert(direct.end(), {"grep", "SigIgn", "/proc/self/status"});
    // The fixture: without comspec, the three stay ignored across exec.
    ASSERT_EQ(ignored_signals(kit_test::run(direct, o)) & three, three);

    ProcessResult r = s.wrapped(ignoring, {"/c", "grep", "SigIgn", "/proc/self/status"});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ignored_signals(r) & three, 0ULL) << r.out;
}

// A pack command over a directory of many files: the host refuses an
// argument list that large (E2BIG), and comspec says so.
TEST(Exec, AnArgumentListTooLongIsReportedAsSuch)
{
    KIT_REQUIRE_TOOL("prlimit");
    Scene s;
    std::string work = s.dir + "/Work_Dir";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // Each match takes about 30 bytes of the argument area
    // ("Work_Dir/FILE0001.DAT", its NUL and its pointer): 6000 are about
    // 180 KiB, more than the 128 KiB the kernel allows under a 256 KiB stack
    // limit, and far less than the 2 MiB it allows under the usual 8 MiB.
    constexpr int FILE_COUNT = 6000;
    char name[32];
    for (int i = 0; i < FILE_COUNT; ++i) {
        std::snprintf(name, sizeof name, "/FILE%04d.DAT", i);
        int fd = open((work + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    const std::vector<std::string> pack = {"/c", "args", "-jqMM", "NEW.ZIP", "WORK_DIR\\*.*"};

    ProcessResult r = s.wrapped({"prlimit", "--stack=262144", "--"}, pack);

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "Argument list too long\n");
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"Work_Dir"}));

    // The same command under the usual limit reaches the program whole.
    ProcessResult whole = s.wrapped({}, pack);
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), FILE_COUNT + 2);
    const std::string first = "[-jqMM]\n[NEW.ZIP]\n[Work_Dir/FILE0000.DAT]\n";
    EXPECT_EQ(whole.out.substr(0, first.size()), first);
}

// ---------------------------------------------------- --help, --version --

struct OwnOptionCase {
    std::string name;
    std::vector<std::string> args;
    int want_exit;
    std::string want_out_start;
    std::string want_err;
};
PRINTS_AS_NAME(OwnOptionCase)

class OwnOptions : public testing::TestWithParam<OwnOptionCase> {};

const std::string USAGE = "Usage: comspec /c COMMAND [ARGUMENTS...]\n";

TEST_P(OwnOptions, AnswerOnlyAsTheOnlyArgument)
{
    const OwnOptionCase& c = GetParam();
    Scene s;

    ProcessResult r = s.wrapped({}, c.args);

    EXPECT_EQ(r.exit_code, c.want_exit);
    EXPECT_EQ(r.out.substr(0, c.want_out_start.size()), c.want_out_start) << r.out;
    EXPECT_EQ(r.err, c.want_err);
}

const OwnOptionCase OWN_OPTION_CASES[] = {
    {"Help", {"--help"}, 0, USAGE, ""},
    {"Version", {"--version"}, 0, "comspec (archive kit) " KIT_VERSION "\n", ""},
    {"HelpWithMore", {"--help", "x"}, 1, "", USAGE},
    {"NoSwitch", {}, 1, "", USAGE},
    {"VersionAfterTheSwitchIsAProgramName", {"/c", "--version"}, 1, "Bad command or file name\n", ""},
};

INSTANTIATE_TEST_SUITE_P(Comspec, OwnOptions, testing::ValuesIn(OWN_OPTION_CASES),
                         [](const testing::TestParamInfo<OwnOptionCase>& i) { return i.param.name; });

TEST(OwnOptions, HelpNamesTheSwitchAndTheOptions)
{
    Scene s;
    ProcessResult r = s.wrapped({}, {"--help"});
    for (const char* word : {"/c", "copy SOURCE [DEST]", "PATH", "--help", "--version"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
}

}  // namespace
