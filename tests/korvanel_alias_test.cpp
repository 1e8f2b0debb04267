// korvanel end to end on a download folder of long names: archives made by
// Info-ZIP's zip, found and stripped under their aliases, kept under their
// own names.
#include "dos_host.h"
#include "korvanel_run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;
using kit_test::korvanel;
using kit_test::stripped;

namespace {

const std::string& BANNER = kit_test::KORVANEL_BANNER;
const timespec OLD_TIME = {1262347384, 500000000};  // 2010-01-01, with a fraction

const std::string PHOTOS = "My Photos 2019.zip";
const std::string UMLAUT = "\xc3\xa4rger.zip";  // "ärger.zip"
const std::string SECRET = ".secret.zip";

bool has_old_time(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == OLD_TIME.tv_sec &&
           st.st_mtim.tv_nsec == OLD_TIME.tv_nsec;
}

// The folder: long names, case twins, non-ASCII, a dot file, and a file of
// no comment, each a real zip archive dated OLD_TIME.
class DownloadFolder : public ::testing::Test {
protected:
    TempDir dir;
    TempDir src;
    std::map<std::string, std::string> before;  // host name -> bytes
    const std::vector<std::string> all = {PHOTOS, "notes.zip", "NOTES.ZIP", UMLAUT, SECRET};

    void SetUp() override
    {
        KIT_REQUIRE_TOOL("zip");
        fill();
    }

    void fill()
    {
        for (const std::string& name : list_dir(dir.path))
            ASSERT_EQ(unlink((dir / name).c_str()), 0) << name;
        write_file(src / "Holiday Photo.jpg", kit_test::random_bytes(20000, 7));
        write_file(src / "a.txt", "hello hello hello\n");
        for (const std::string& name : all) {
            kit_test::must_run({"zip", "-q", "-j", dir / name, src / "Holiday Photo.jpg", src / "a.txt"},
                               src.path);
            RunOptions o;
            o.cwd = src.path;
            o.stdin_data = "Comment of " + name + ", written by zip -z.\n";
            ASSERT_EQ(kit_test::run({"zip", "-q", "-z", dir / name}, o).exit_code, 0) << name;
            const timespec times[2] = {OLD_TIME, OLD_TIME};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
            before[name] = read_file(dir / name);
            ASSERT_NE(stripped(before[name]), before[name]) << name;
        }
    }

    // Each archive stripped exactly when it is in `want_stripped`, every one
    // still under its own name and date, nothing else in the folder.
    void expect_folder(const std::set<std::string>& want_stripped)
    {
        for (const std::string& name : all) {
            const std::string now = read_file(dir / name);
            EXPECT_EQ(now, want_stripped.count(name) ? stripped(before[name]) : before[name]) << name;
            EXPECT_TRUE(has_old_time(dir / name)) << name;
            if (want_stripped.count(name) && kit_test::have_tool("unzip"))
                kit_test::must_run({"unzip", "-tq", dir / name}, dir.path);
        }
        std::vector<std::string> names = all;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(list_dir(dir.path), names);
    }
};

std::string report(const std::vector<std::string>& dos_names)
{
    std::string out = BANNER;
    for (const std::string& n : dos_names)
        out += "ZIP File: " + n + "  striping comment\n";
    return out;
}

TEST_F(DownloadFolder, WildcardStripsEveryVisibleArchiveUnderItsAlias)
{
    std::vector<std::string> shown = {host::dos_alias(PHOTOS), host::dos_alias("notes.zip"), "NOTES.ZIP",
                                      host::dos_alias(UMLAUT)};
    std::sort(shown.begin(), shown.end());
    ProcessResult r = korvanel({"*.zip"}, dir.path);
    EXPECT_EQ(r.out, report(shown));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    expect_folder({PHOTOS, "notes.zip", "NOTES.ZIP", UMLAUT});  // the hidden dot file left alone
}

struct NamedCase {
    std::string arg;
    std::string want_name;  // the host name stripped
};

TEST_F(DownloadFolder, AnAliasOrAHostNameStripsTheFileItStandsFor)
{
    const std::string photos_alias = host::dos_alias(PHOTOS);  // MYK886~5.ZIP
    const NamedCase cases[] = {
        {photos_alias, PHOTOS},
        {photos_alias.substr(0, 8), PHOTOS},  // the extension .ZIP supplied
        {"myk886~5", PHOTOS},                 // aliases ignore case
        {host::dos_alias("notes.zip"), "notes.zip"},
        {"notes", "NOTES.ZIP"},  // the plain name is the first twin's
        {host::dos_alias(UMLAUT), UMLAUT},
        {PHOTOS, PHOTOS},  // the host name as a user types it
    };
    for (const NamedCase& c : cases) {
        SCOPED_TRACE(c.arg);
        fill();  // a fresh folder for each case
        ProcessResult r = korvanel({c.arg}, dir.path);
        const std::string shown = c.want_name == "NOTES.ZIP" ? "NOTES.ZIP" : host::dos_alias(c.want_name);
        EXPECT_EQ(r.out, report({shown}));
        EXPECT_EQ(r.exit_code, 0);
        expect_folder({c.want_name});
    }
}

TEST_F(DownloadFolder, TheHiddenDotFileIsNotFoundByItsAlias)
{
    const std::string alias = host::dos_alias(SECRET);
    ProcessResult r = korvanel({alias}, dir.path);
    EXPECT_EQ(r.out, BANNER + "File not found: " + alias + "\n\n");
    expect_folder({});
}

TEST_F(DownloadFolder, ArchivesInAnAliasedDirectory)
{
    const std::string sub = dir / "Old Downloads";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(rename((dir / PHOTOS).c_str(), (sub + "/" + PHOTOS).c_str()), 0);
    const std::string sub_alias = host::dos_alias("Old Downloads");
    ProcessResult r = korvanel({sub_alias + "\\*.zip"}, dir.path);
    // Reported under the directory part as given and the archive's alias.
    EXPECT_EQ(r.out, BANNER + "ZIP File: " + sub_alias + "\\" + host::dos_alias(PHOTOS) + "  striping comment\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(sub + "/" + PHOTOS), stripped(before[PHOTOS]));
    EXPECT_TRUE(has_old_time(sub + "/" + PHOTOS));
    EXPECT_EQ(list_dir(sub), std::vector<std::string>{PHOTOS});
}

}  // namespace
