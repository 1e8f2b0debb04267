// Directories reached beneath the current one, never through a link: with
// the kernel's openat2 and, where it has none (ENOSYS from the host's
// table), with O_NOFOLLOW at each step.
#include "dos_host.h"
#include "fault_injection.h"
#include "owned_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kit_test::TempDir;

// Each case opens one DOS path from inside a fresh directory tree and compares the result with
// `want`, once with openat2 left alone and once with it failing as ENOSYS, so both walks must give
// the same answer.
struct BeneathCase {
    std::string name;
    std::string path;  // a DOS path from the current directory
    int want;
};

const BeneathCase CASES[] = {
    {"NestedInAnyCase", "outer\\INNER", host::DOS_OK},
    {"ThroughALinkOnTheWay", "outer\\link\\inner", host::DOS_ACCESS_DENIED},
    {"ALinkAtTheEnd", "outer\\link", host::DOS_ACCESS_DENIED},
    {"UpAndOut", "..\\elsewhere", host::DOS_PATH_NOT_FOUND},
    {"FromTheRoot", "\\tmp", host::DOS_PATH_NOT_FOUND},
    {"Missing", "outer\\none", host::DOS_PATH_NOT_FOUND},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BeneathCase.
void PrintTo(const BeneathCase& c, std::ostream* out)
{
    *out << c.name;
}

class OpenDirectoryBeneath : public testing::TestWithParam<BeneathCase> {};

TEST_P(OpenDirectoryBeneath, WithAndWithoutOpenat2)
{
    const BeneathCase& c = GetParam();
    TempDir here;
    TempDir elsewhere;
    ASSERT_EQ(mkdir((here / "outer").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((here / "outer/inner").c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.path.c_str(), (here / "outer/link").c_str()), 0);
    // The link's target has an `inner` too: following the link in outer\link\inner would succeed,
    // so a refusal cannot come from a missing directory.
    ASSERT_EQ(mkdir((elsewhere / "inner").c_str(), 0755), 0);
    // The working directory belongs to the whole process, so it is saved here and restored after
    // the loop.
    char* before = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(here.path.c_str()), 0);
    for (bool without_openat2 : {false, true}) {
        fault::Injector injector;
        if (without_openat2)
            injector.fail_always("openat2", ENOSYS);
        int fd = -1;
        int got = host::open_directory_beneath(c.path, fd);
        host::File dir(fd);
        EXPECT_EQ(got, c.want) << (without_openat2 ? "O_NOFOLLOW walk" : "openat2");
        if (got == host::DOS_OK) {
            struct stat opened {};
            struct stat want {};
            ASSERT_EQ(fstat(dir.fd(), &opened), 0);
            ASSERT_EQ(stat((here / "outer/inner").c_str(), &want), 0);
            // DOS_OK alone does not tell which directory was opened; the inode shows that
            // outer\INNER reached outer/inner.
            EXPECT_EQ(opened.st_ino, want.st_ino);
        }
    }
    ASSERT_EQ(chdir(before), 0);
    free(before);
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Paths, OpenDirectoryBeneath, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<BeneathCase>& info) { return info.param.name; });

}  // namespace
