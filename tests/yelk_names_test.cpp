// yelk end to end: hostile names, the system configuration and the command
// interpreter.
// The built program runs as a process in scratch directories (see
// yelk_scene.h); faulty archivers are small scripts on PATH.
#include "test_support.h"
#include "yelk_pty.h"
#include "yelk_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kit_test;

namespace {

using Scene = kit_test::ZonedScene;

// ------------------------------------------ hostile names and directories --

// A name that starts with '-' reaches every program as a name: zip would
// take -OFOO.ZIP for "write the result to FOO.ZIP".
TEST(HostileName, LeadingDashIsNeverAnOption)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    s.config({"ZIPzip -jqMM", TAR_TO_ZIP[1]});
    s.tar_of("-OFOO.TAR", OLD_MEMBERS);
    write_file(s.in_run("FOO.ZIP"), "an unrelated archive");

    ProcessResult r = s.yelk();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"-OFOO.ZIP", "FOO.ZIP", "Yelk.Cfg"})) << r.err;
    EXPECT_EQ(read_file(s.in_run("FOO.ZIP")), "an unrelated archive");
    EXPECT_EQ(zip_member(s.in_run("-OFOO.ZIP"), "beta.bin"), OLD_MEMBERS[1].bytes);
}

// The configuration named with a directory or a drive is read where it was
// found, even when the current directory holds one of the same name that
// converts nothing.
struct NamedConfigCase {
    std::string name;
    std::string config_path;  // relative to the scratch directory
    std::string arg;
    std::map<std::string, std::string> env;  // "@" stands for the scratch directory
};
PRINTS_AS_NAME(NamedConfigCase)

class NamedConfig : public testing::TestWithParam<NamedConfigCase> {};

TEST_P(NamedConfig, IsReadWhereItWasFound)
{
    REQUIRE_ARCHIVERS();
    const NamedConfigCase& c = GetParam();
    Scene s;
    std::string path = s.tmp / c.config_path;
    kit_test::must_run({"mkdir", "-p", path.substr(0, path.rfind('/'))}, "/");
    write_file(path, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    std::string decoy = path.substr(path.rfind('/') + 1);
    write_file(s.in_run(decoy), "ZIPzip -jq\r\nXYZtar xf\r\n");
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    std::map<std::string, std::string> env;
    for (auto [name, value] : c.env) {
        if (value.find('@') != std::string::npos)
            value.replace(value.find('@'), 1, s.tmp.path);
        env[name] = value;
    }

    ProcessResult r = s.yelk({c.arg}, env);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> want = {"OLD.ZIP", decoy};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
}

const NamedConfigCase NAMED_CONFIG_CASES[] = {
    // Cut to 13 characters, the name has no room left for ".cfg".
    {"RelativeDirectory", "conf/TOTAR", "..\\conf\\totar", {}},
    {"DriveAndDirectory", "drive_d/sets/TOTAR", "d:\\sets\\totar", {{"DOS_DRIVE_D", "@/drive_d"}}},
    {"DirectoryBelowYelk", "conf/sub/totar.cfg", "sub\\totar", {{"YELK", "@/conf"}}},
};

INSTANTIATE_TEST_SUITE_P(Yelk, NamedConfig, testing::ValuesIn(NAMED_CONFIG_CASES),
                         [](const testing::TestParamInfo<NamedConfigCase>& i) { return i.param.name; });

// A start directory whose name holds a '\' has no DOS path that leads back
// to it: the run must stay where it started (here a decoy directory x/y is
// what the DOS path of the start directory would lead to).
TEST(StartDirectory, NamedWithABackslashIsTheOneConverted)
{
    REQUIRE_ARCHIVERS();
    Scene s;
    std::string start = s.tmp / "x\\y";
    std::string decoy = s.tmp / "x/y";
    std::string conf = s.tmp / "conf";
    for (const std::string& d : {start, s.tmp / "x", decoy, conf})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    write_file(conf + "/Yelk.Cfg", TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    ASSERT_EQ(rename(s.in_run("OLD.TAR").c_str(), (start + "/OLD.TAR").c_str()), 0);
    std::string decoy_tar = s.tar("DECOY.TAR", {"alpha.txt"});
    ASSERT_EQ(rename(s.in_run("DECOY.TAR").c_str(), (decoy + "/DECOY.TAR").c_str()), 0);
    RunOptions o = s.options({{"YELK", conf}});
    o.cwd = start;

    ProcessResult r = kit_test::run({YELK_PATH}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(start), std::vector<std::string>{"OLD.ZIP"}) << r.err;
    EXPECT_EQ(list_dir(decoy), std::vector<std::string>{"DECOY.TAR"});
    EXPECT_EQ(read_file(decoy + "/DECOY.TAR"), decoy_tar);
}

// ------------------------------------------------ the system configuration --

// Without YELK (or with it empty) and without a file in the current
// directory, the system configuration directory is read. The probe is yelk
// built with that directory in the build tree.
struct SystemConfigCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::string local_config;  // "" for none
    bool converts;
};
PRINTS_AS_NAME(SystemConfigCase)

class SystemConfig : public testing::TestWithParam<SystemConfigCase> {};

TEST_P(SystemConfig, IsTheLastPlaceLookedIn)
{
    REQUIRE_ARCHIVERS();
    const SystemConfigCase& c = GetParam();
    // Every case writes the same file, so cases may run at once.
    kit_test::must_run({"mkdir", "-p", YELK_SYSCONF_DIR}, "/");
    std::string part = std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg." + std::to_string(getpid());
    write_file(part, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    ASSERT_EQ(rename(part.c_str(), (std::string(YELK_SYSCONF_DIR) + "/Yelk.Cfg").c_str()), 0);
    Scene s;
    if (!c.local_config.empty())
        write_file(s.in_run("Yelk.Cfg"), c.local_config);
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);
    RunOptions o = s.options(c.env);

    ProcessResult r = kit_test::run({YELK_SYSCONF_PROBE_PATH}, o);

    std::vector<std::string> want = {c.converts ? "OLD.ZIP" : "OLD.TAR"};
    if (!c.local_config.empty())
        want.push_back("Yelk.Cfg");
    EXPECT_EQ(list_dir(s.dir), want) << r.err;
    if (c.converts)
        EXPECT_EQ(r.exit_code, 0) << r.err;
    else
        EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

const SystemConfigCase SYSTEM_CONFIG_CASES[] = {
    {"YelkUnset", {}, "", true},
    {"YelkEmpty", {{"YELK", ""}}, "", true},
    // The current directory's file comes first (this one converts nothing).
    {"LocalFileFirst", {}, "ZIPzip -jq\r\nXYZtar xf\r\n", false},
    // YELK names where to look: no fallback.
    {"YelkSet", {{"YELK", "/"}}, "", false},
};

INSTANTIATE_TEST_SUITE_P(Yelk, SystemConfig, testing::ValuesIn(SYSTEM_CONFIG_CASES),
                         [](const testing::TestParamInfo<SystemConfigCase>& i) { return i.param.name; });

// The system configuration is found whatever the case it is asked for in,
// as every name is: the package installs Download.cfg, README writes
// `yelk download`. A name of no file there is still not found.
TEST(SystemConfigName, IsFoundInAnyCase)
{
    REQUIRE_ARCHIVERS();
    kit_test::must_run({"mkdir", "-p", YELK_SYSCONF_DIR}, "/");
    std::string part = std::string(YELK_SYSCONF_DIR) + "/Tar2Zip.Cfg." + std::to_string(getpid());
    write_file(part, TAR_TO_ZIP[0] + "\r\n" + TAR_TO_ZIP[1] + "\r\n");
    ASSERT_EQ(rename(part.c_str(), (std::string(YELK_SYSCONF_DIR) + "/Tar2Zip.Cfg").c_str()), 0);
    for (const char* asked : {"tar2zip", "TAR2ZIP", "Tar2Zip"}) {
        SCOPED_TRACE(asked);
        Scene s;
        s.tar_of("OLD.TAR", OLD_MEMBERS);
        ProcessResult r = kit_test::run({YELK_SYSCONF_PROBE_PATH, asked}, s.options({}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"OLD.ZIP"}) << r.err;
    }
    Scene s;
    ProcessResult r = kit_test::run({YELK_SYSCONF_PROBE_PATH, "tar2arc"}, s.options({}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Fatal Error : tar2arc.cfg not found"), std::string::npos) << r.err;
}

// The system configuration names the commands the run executes as any
// other does: one that another user owns, or that its group or others may
// write, is refused before anything is made. Each case reads a file of a
// name of its own there (`yelk NAME` looks for NAME.cfg there too), never
// the Yelk.Cfg that the cases above share.
struct UntrustedSystemCase {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string why;
};
PRINTS_AS_NAME(UntrustedSystemCase)

const UntrustedSystemCase UNTRUSTED_SYSTEM_CASES[] = {
    {"GroupWritable", 0664, 0, "writable by its group"},
    {"OtherWritable", 0646, 0, "writable by others"},
    {"ForeignOwned", 0644, 4321, "owned by another user"},
};

class UntrustedSystemConfig : public testing::TestWithParam<UntrustedSystemCase> {};

TEST_P(UntrustedSystemConfig, IsRefusedBeforeAnythingIsMade)
{
    REQUIRE_ARCHIVERS();
    const UntrustedSystemCase& c = GetParam();
    if (c.owner != geteuid() && geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    kit_test::must_run({"mkdir", "-p", YELK_SYSCONF_DIR}, "/");
    const std::string base = "U" + std::to_string(getpid() % 10000000);
    const std::string path = std::string(YELK_SYSCONF_DIR) + "/" + base + ".cfg";
    write_file(path, "ZIPzip -jq\r\nTARtouch ../PWNED\r\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    Scene s;
    std::string old_tar = s.tar_of("OLD.TAR", OLD_MEMBERS);

    ProcessResult r = kit_test::run({YELK_SYSCONF_PROBE_PATH, base}, s.options({}));
    unlink(path.c_str());

    EXPECT_EQ(r.exit_code, YELK_STOPPED) << r.err;
    EXPECT_EQ(before_credits(r.err, "\n"),
              fatal_report("Fatal Error : " + path + " is not trusted (" + c.why + "), program halted!", 0, 0, 0));
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"OLD.TAR"});
    EXPECT_EQ(read_file(s.in_run("OLD.TAR")), old_tar);
}

INSTANTIATE_TEST_SUITE_P(Yelk, UntrustedSystemConfig, testing::ValuesIn(UNTRUSTED_SYSTEM_CASES),
                         [](const testing::TestParamInfo<UntrustedSystemCase>& i) { return i.param.name; });

// ------------------------------------------------- the command interpreter --

// COMSPEC unset: the build tree's own comspec (interpreter/ beside the
// program's directory). A relative COMSPEC is made absolute at start,
// so that it still names comspec inside WORK_DIR.
struct InterpreterCase {
    std::string name;
    std::string comspec;  // UNSET, a path, or "bin/" + a name made in the scene's bin
    mode_t mode;          // of the copy made in bin
};
PRINTS_AS_NAME(InterpreterCase)

class Interpreter : public testing::TestWithParam<InterpreterCase> {};

void copy_comspec(const std::string& to, mode_t mode)
{
    write_file(to, read_file(COMSPEC_PATH));
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

TEST_P(Interpreter, WorkingOneConverts)
{
    REQUIRE_ARCHIVERS();
    const InterpreterCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    if (c.mode != 0)
        copy_comspec(s.bin + "/comspec", c.mode);

    ProcessResult r = s.yelk({}, {{"COMSPEC", c.comspec}});

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
}

const InterpreterCase INTERPRETER_CASES[] = {
    {"Unset", UNSET, 0},
    {"Empty", "", 0},
    {"Relative", "../bin/comspec", 0755},
    {"RelativeDos", "..\\BIN\\COMSPEC", 0755},
};

INSTANTIATE_TEST_SUITE_P(Yelk, Interpreter, testing::ValuesIn(INTERPRETER_CASES),
                         [](const testing::TestParamInfo<InterpreterCase>& i) { return i.param.name; });

// A COMSPEC that cannot run stops the run before anything is copied, and
// the message names COMSPEC.
struct BadInterpreterCase {
    std::string name;
    std::string comspec;  // "@" stands for the scene's bin directory
    mode_t mode;          // of bin/comspec, 0 for none
    std::string want;
};
PRINTS_AS_NAME(BadInterpreterCase)

class BadInterpreter : public testing::TestWithParam<BadInterpreterCase> {};

TEST_P(BadInterpreter, StopsBeforeAnythingIsCopied)
{
    REQUIRE_ARCHIVERS();
    const BadInterpreterCase& c = GetParam();
    Scene s;
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    if (c.mode != 0)
        copy_comspec(s.bin + "/comspec", c.mode);
    std::string comspec = c.comspec;
    if (comspec.find('@') != std::string::npos)
        comspec.replace(comspec.find('@'), 1, s.bin);
    std::string want = c.want;
    if (want.find('@') != std::string::npos)
        want.replace(want.find('@'), 1, s.bin);
    std::map<std::string, std::string> before = contents(s.dir);

    ProcessResult r = s.yelk({}, {{"COMSPEC", comspec}});

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(before_credits(r.err, "\n"), fatal_report(want, 0, 0, 0));
    EXPECT_EQ(contents(s.dir), before);
}

const BadInterpreterCase BAD_INTERPRETER_CASES[] = {
    {"Missing", "/nonexistent/comspec", 0, "Fatal Error : COMSPEC /nonexistent/comspec cannot be run"},
    {"NotExecutable", "@/comspec", 0644, "Fatal Error : COMSPEC @/comspec cannot be run"},
    {"ADirectory", "@", 0, "Fatal Error : COMSPEC @ cannot be run"},
};

INSTANTIATE_TEST_SUITE_P(Yelk, BadInterpreter, testing::ValuesIn(BAD_INTERPRETER_CASES),
                         [](const testing::TestParamInfo<BadInterpreterCase>& i) { return i.param.name; });

// Installed, comspec is off PATH, in the kit's libexec directory, and yelk
// finds it there.
TEST(Installed, FindsTheComspecInLibexec)
{
    REQUIRE_ARCHIVERS();
    KIT_REQUIRE_TOOL("cmake");
    Scene s;
    // Staged under DESTDIR: the system configuration's directory is absolute
    // and must not be written outside the scratch directory.
    std::string root = s.tmp / "root";
    std::string prefix = root + "/inst";
    kit_test::must_run({"env", "DESTDIR=" + root, "cmake", "--install", KIT_BUILD_DIR, "--prefix", "/inst"},
                       s.tmp.path);
    struct stat st {};
    EXPECT_EQ(stat((prefix + "/libexec/archive-kit/comspec").c_str(), &st), 0);
    EXPECT_NE(stat((prefix + "/bin/comspec").c_str(), &st), 0) << "comspec is installed on PATH";
    s.config({TAR_TO_ZIP[0], TAR_TO_ZIP[1]});
    s.tar_of("OLD.TAR", OLD_MEMBERS);
    RunOptions o = s.options({{"COMSPEC", UNSET}});

    ProcessResult r = kit_test::run({prefix + "/bin/yelk"}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"OLD.ZIP", "Yelk.Cfg"})) << r.err;
}

}  // namespace
