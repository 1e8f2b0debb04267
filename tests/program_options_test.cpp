// --help and --version of all three programs: one form of the GNU
// conventions, on standard output, and a write that fails is the status.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kit_test::ProcessResult;

// The name does double duty: it is expected word for word in the program's output and becomes the
// suffix of the test's name.
struct Program {
    std::string name;
    std::string path;
};

const Program PROGRAMS[] = {
    {"korvanel", KORVANEL_PATH},
    {"yelk", YELK_PATH},
    {"comspec", COMSPEC_PATH},
};

class Options : public testing::TestWithParam<Program> {};

// `program OPTION`, its standard output sent to `out` (a path).
ProcessResult run_to(const Program& p, const std::string& option, const std::string& out)
{
    kit_test::TempDir dir;
    kit_test::RunOptions o;
    o.cwd = dir.path;
    // The path, option and target reach the script as $0, $1 and $2, so the shell never parses
    // their text and blanks in them do no harm. With exec the program replaces the shell, so the
    // exit status is its own.
    return kit_test::run({"sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", p.path, option, out}, o);
}

TEST_P(Options, VersionHasTheKitsFormWithCopyrightAndLicence)
{
    const Program& p = GetParam();
    kit_test::TempDir dir;
    kit_test::RunOptions o;
    o.cwd = dir.path;

    ProcessResult r = kit_test::run({p.path, "--version"}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // KIT_VERSION is a string literal joined to its neighbours at compile time; the whole output
    // must match, to the last newline.
    EXPECT_EQ(r.out, p.name + " (archive kit) " KIT_VERSION "\n"
                              "Copyright (C) 2026 the archive kit authors\n"
                              "License: MIT (Expat) <https://opensource.org/license/mit>\n"
                              "This is free software: you are free to change and redistribute it.\n"
                              "There is NO WARRANTY, to the extent permitted by law.\n");
    // The option must leave no file behind in the working directory.
    EXPECT_TRUE(kit_test::list_dir(dir.path).empty());
}

TEST_P(Options, HelpBeginsWithTheUsageAndNamesBothOptions)
{
    const Program& p = GetParam();
    kit_test::TempDir dir;
    kit_test::RunOptions o;
    o.cwd = dir.path;

    ProcessResult r = kit_test::run({p.path, "--help"}, o);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Position 0 means that nothing may precede the usage line.
    EXPECT_EQ(r.out.find("Usage: " + p.name + " "), 0u) << r.out;
    // Seven blanks, the width of "Usage: ", line this form up under the first.
    EXPECT_NE(r.out.find("       " + p.name + " --help | --version\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  --version  show the version and exit\n"), std::string::npos) << r.out;
}

// A full disk (/dev/full): the status is 1 and standard error says why.
TEST_P(Options, OutputThatCannotBeWrittenFails)
{
    const Program& p = GetParam();
    for (const char* option : {"--help", "--version"}) {
        ProcessResult r = run_to(p, option, "/dev/full");

        EXPECT_EQ(r.exit_code, 1) << option << ": " << r.err;
        // The reason is the system's text for ENOSPC, so a translated locale would break the
        // match.
        EXPECT_EQ(r.err, p.name + ": write error: No space left on device\n") << option;
    }
}

// The names become suffixes such as Kit/Options.<test>/yelk; googletest requires them to be unique
// and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Kit, Options, testing::ValuesIn(PROGRAMS),
                         [](const testing::TestParamInfo<Program>& i) { return i.param.name; });

}  // namespace
