// A directory's listing, kept while the directory is unchanged: it names,
// aliases and finds what the host's directory search does, and a change
// made by anyone else (an entry added, renamed, removed) is in the next
// listing at once.
#include "dos_host.h"
#include "fault_injection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>
#include <algorithm>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using kit_test::TempDir;
using kit_test::write_file;

namespace {

struct HeldDirectory {
    int fd = -1;
    explicit HeldDirectory(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~HeldDirectory()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Host names the search finds for `pattern` in `dir`, every attribute let through.
std::set<std::string> searched(const std::string& dir, const std::string& pattern)
{
    std::set<std::string> out;
    host::FindState state;
    host::FindResult r;
    for (int err = host::find_first(dir + "/" + pattern, 0x37, state, r); err == host::DOS_OK;
         err = host::find_next(state, r))
        out.insert(r.host_name);
    return out;
}

// A directory of every kind of name the DOS view tells apart.
struct Mixed {
    TempDir tmp;
    std::string dir = tmp / "d";
    Mixed()
    {
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const char* name : {"PLAIN.TXT", "Mixed.zip", "mixed.Zip", "My Photos 2019.zip", ".secret.zip",
                                 "README", "a.b.c", "toolongname.txt", "ro.txt", "hid.txt", "x~1.txt", "TWIN.TXT", "twin.txt"})
            write_file(dir + "/" + name, name);
        EXPECT_EQ(mkdir((dir + "/SubDir").c_str(), 0755), 0);
        EXPECT_EQ(chmod((dir + "/ro.txt").c_str(), 0444), 0);
        if (setxattr((dir + "/hid.txt").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0)
            ADD_FAILURE() << "no user xattrs here: " << dir;
        EXPECT_EQ(symlink("PLAIN.TXT", (dir + "/link.txt").c_str()), 0);
    }
};

TEST(DirectoryListing, NamesWhatTheSearchNamesOnATableOfPatterns)
{
    Mixed m;
    HeldDirectory held(m.dir);
    host::Listing listing;
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    // Every name the search shows is in the listing under the same DOS
    // name, and that DOS name (or the host name in another case) leads back.
    host::FindState state;
    host::FindResult r;
    int found = 0;
    for (int err = host::find_first(m.dir + "/*.*", 0x37, state, r); err == host::DOS_OK;
         err = host::find_next(state, r), ++found) {
        const auto& names = listing->host_names();
        auto at = std::find(names.begin(), names.end(), r.host_name);
        ASSERT_NE(at, names.end()) << r.host_name;
        EXPECT_EQ(listing->dos_names()[static_cast<std::size_t>(at - names.begin())], r.name) << r.host_name;
        EXPECT_EQ(listing->host_name_of(r.name), r.host_name) << r.name;
        EXPECT_TRUE(listing->holds_ignoring_case(host::dos_upper(r.host_name))) << r.host_name;
    }
    EXPECT_EQ(found, 14);  // every entry but the link
    EXPECT_EQ(listing->host_name_of("PLAIN.txt"), "PLAIN.TXT");
    EXPECT_EQ(listing->host_name_of("MIXED.ZIP"), "Mixed.zip");  // the first case twin in byte order
    EXPECT_EQ(listing->host_name_of("mixed.Zip"), "mixed.Zip");  // itself, exactly
    EXPECT_EQ(listing->host_name_of(host::dos_alias("My Photos 2019.zip")), "My Photos 2019.zip");
    EXPECT_EQ(listing->host_name_of("NOSUCH.TXT"), "");
    EXPECT_FALSE(listing->holds_ignoring_case("nosuch.txt"));

    // What a pattern matches, as the search finds it (the link aside).
    for (const std::string& pattern : std::vector<std::string>{"*.*", "*.ZIP", "M*", "?????.TXT", "plain.txt", "MIXED.ZIP", "My Photos 2019.zip", "my photos 2019.ZIP",
          "README", "*.", "*", "README.", "toolongn.txt", "TOOLONGNAME.TXT", "subdir", "X~1.TXT", "*~*.*",
          host::dos_alias(".secret.zip"), "TWIN.TXT", "twin.txt", "PLAIN.TXT", "RO.TXT", "HID.TXT", "A.B.C", "?.*", "nosuch"}) {
        std::set<std::string> matched;
        for (std::size_t i : listing->matching(pattern))
            if (listing->host_names()[i] != "link.txt")
                matched.insert(listing->host_names()[i]);
        EXPECT_EQ(matched, searched(m.dir, pattern)) << pattern;
    }
}

TEST(DirectoryListing, IsKeptWhileUnchangedAndReadAgainAfterAnyChange)
{
    TempDir tmp;
    HeldDirectory held(tmp.path);
    write_file(tmp / "FIRST.ARC", "1");
    host::Listing before;
    host::Listing again;
    ASSERT_EQ(host::listing_at(held.fd, before), host::DOS_OK);
    ASSERT_EQ(host::listing_at(held.fd, again), host::DOS_OK);
    EXPECT_EQ(before.get(), again.get()) << "an unchanged directory is not read again";
    // Changes made behind the host layer's back, each right after the
    // directory was looked at: every one is in the next listing, through
    // the descriptor and through the path alike.
    for (int round = 0; round < 200; ++round) {
        const std::string made = "N" + std::to_string(round) + ".ARC";
        const std::string moved = "n" + std::to_string(round) + ".arc";  // the same DOS name
        host::Listing now;
        ASSERT_EQ(host::listing_at(held.fd, now), host::DOS_OK);
        ASSERT_EQ(close(open((tmp / made).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0);
        ASSERT_EQ(host::listing_at(held.fd, now), host::DOS_OK);
        ASSERT_EQ(now->host_name_of(made), made) << "added, round " << round;
        ASSERT_EQ(rename((tmp / made).c_str(), (tmp / moved).c_str()), 0);
        ASSERT_EQ(searched(tmp.path, made), std::set<std::string>{moved}) << "renamed, round " << round;
        ASSERT_EQ(host::listing_at(held.fd, now), host::DOS_OK);
        ASSERT_EQ(now->host_name_of(made), moved) << "renamed, round " << round;
        ASSERT_EQ(unlink((tmp / moved).c_str()), 0);
        ASSERT_EQ(host::listing_at(held.fd, now), host::DOS_OK);
        ASSERT_EQ(now->host_name_of(made), "") << "removed, round " << round;
        ASSERT_TRUE(searched(tmp.path, made).empty()) << "removed, round " << round;
    }
}

TEST(DirectoryListing, AReadingThatFailsIsReportedAndNotKept)
{
    TempDir tmp;
    write_file(tmp / "ONE.TXT", "1");
    HeldDirectory held(tmp.path);
    host::Listing listing;
    {
        fault::Injector inject;
        inject.arm(1, EIO, "readdir");
        EXPECT_EQ(host::listing_at(held.fd, listing), host::DOS_READ_FAULT);
        EXPECT_TRUE(inject.fired());
    }
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    EXPECT_EQ(listing->host_name_of("one.txt"), "ONE.TXT");
}

// ------------------------------------------------------------- watched --

// Every host name of a listing with its DOS name.
std::map<std::string, std::string> dos_names_by_host_name(const host::DirectoryListing& listing)
{
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < listing.host_names().size(); ++i)
        out[listing.host_names()[i]] = listing.dos_names()[i];
    return out;
}

// The names a reading of `dir` gives, with their settled DOS names.
std::map<std::string, std::string> read_afresh(const std::string& dir)
{
    return dos_names_by_host_name(host::DirectoryListing(kit_test::list_dir(dir)));
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& entry)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), entry));
}

// A listing changed name by name, thousands of times in a mixed order
// (plain names, their case twins, long names with aliases, names that look
// like aliases), so that its indexes fill, collide, grow and close up over
// what they lose and the names it drops are packed away, is at every check
// what a fresh listing of the same names is.
TEST(DirectoryListing, ManyChangesLeaveWhatAFreshListingGives)
{
    auto name_of = [](unsigned i) {
        char name[64];
        switch (i % 4) {
        case 0:
            std::snprintf(name, sizeof name, "F%05u.ZIP", i);
            break;
        case 1:
            std::snprintf(name, sizeof name, "f%05u.zip", i - 1);  // the case twin of the one before
            break;
        case 2:
            std::snprintf(name, sizeof name, "a long name number %u.zip", i);
            break;
        default:
            std::snprintf(name, sizeof name, "AB%04u~%u.ZIP", i % 10000, i % 10);
        }
        return std::string(name);
    };
    std::mt19937 random(36);
    host::DirectoryListing listing(std::vector<std::string>{});
    std::set<std::string> held;
    for (int step = 1; step <= 20000; ++step) {
        const std::string name = name_of(static_cast<unsigned>(random() % 3000));
        if (held.erase(name) != 0) {
            listing.remove(name);
        } else {
            held.insert(name);
            listing.add(name);
        }
        if (step % 2500 != 0)
            continue;
        listing.settle();
        const host::DirectoryListing fresh(std::vector<std::string>(held.begin(), held.end()));
        ASSERT_EQ(listing.size(), held.size()) << "step " << step;
        const std::map<std::string, std::string> want = dos_names_by_host_name(fresh);
        ASSERT_EQ(dos_names_by_host_name(listing), want) << "step " << step;
        for (const auto& [host_name, dos_name] : want) {
            ASSERT_EQ(listing.host_name_of(host_name), host_name) << "step " << step;
            ASSERT_EQ(listing.host_name_of(dos_name), fresh.host_name_of(dos_name)) << dos_name << ", step " << step;
            ASSERT_TRUE(listing.holds_ignoring_case(host::dos_upper(host_name))) << host_name << ", step " << step;
        }
        for (unsigned i = 0; i < 3000; i += 7)
            if (held.count(name_of(i)) == 0) {
                ASSERT_EQ(listing.host_name_of(name_of(i)), fresh.host_name_of(name_of(i))) << "step " << step;
            }
    }
}

// Changes made behind the host's back, each right after a look at the
// listing: the watched listing takes every one without reading the
// directory again, through the descriptor and through the path alike.
TEST(WatchedListing, TakesEveryChangeWithoutReadingTheDirectoryAgain)
{
    host::watch_kept_listings();
    TempDir tmp;
    HeldDirectory held(tmp.path);
    write_file(tmp / "FIRST.ARC", "1");
    host::Listing listing;
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    fault::Injector inject;
    inject.arm(1000000, EIO);
    for (int round = 0; round < 200; ++round) {
        const std::string made = "N" + std::to_string(round) + ".ARC";
        const std::string moved = "n" + std::to_string(round) + ".arc";  // the same DOS name
        ASSERT_EQ(close(open((tmp / made).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0);
        ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
        ASSERT_EQ(listing->host_name_of(made), made) << "added, round " << round;
        ASSERT_EQ(rename((tmp / made).c_str(), (tmp / moved).c_str()), 0);
        ASSERT_EQ(searched(tmp.path, made), std::set<std::string>{moved}) << "renamed, round " << round;
        ASSERT_EQ(unlink((tmp / moved).c_str()), 0);
        ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
        ASSERT_EQ(listing->host_name_of(made), "") << "removed, round " << round;
        ASSERT_TRUE(searched(tmp.path, made).empty()) << "removed, round " << round;
    }
    EXPECT_EQ(count_of(inject.trace(), "readdir"), 0u) << "the directory was read again";
    EXPECT_EQ(listing->host_name_of("first.arc"), "FIRST.ARC");
}

// A change of one name can settle another's DOS name anew (case twins, an
// alias taken or freed, a name that looks like an alias): after each change
// of the table, the watched listing is what a fresh reading gives.
TEST(WatchedListing, IsAFreshReadingAfterEveryKindOfChange)
{
    host::watch_kept_listings();
    TempDir tmp;
    HeldDirectory held(tmp.path);
    const std::string long_name = "My Photos 2019.zip";
    const std::string its_alias = host::dos_alias(long_name);
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"make", "PLAIN.TXT"},      {"make", "plain.txt"},     {"make", long_name},  {"make", "my photos 2019.zip"},
        {"make", its_alias},        {"remove", its_alias},     {"make", "X~1.TXT"},  {"remove", "PLAIN.TXT"},
        {"make", ".hidden"},        {"make", "README"},        {"remove", "plain.txt"},
        {"rename", "README"},       {"remove", long_name},     {"make", "A.B.C"},    {"remove", "X~1.TXT"},
    };
    host::Listing listing;
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    for (const auto& [what, name] : changes) {
        const std::string path = tmp / name;
        if (what == "make")
            write_file(path, name);
        else if (what == "remove")
            ASSERT_EQ(unlink(path.c_str()), 0) << name;
        else
            ASSERT_EQ(rename(path.c_str(), (tmp / "Readme.1st").c_str()), 0);
        ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
        EXPECT_EQ(dos_names_by_host_name(*listing), read_afresh(tmp.path)) << what << " " << name;
    }
}

// A child forked from a watching process takes none of its events: the
// parent still sees what the child changed, and the child sees its own.
TEST(WatchedListing, AForkedChildLeavesItsParentsEventsAlone)
{
    host::watch_kept_listings();
    TempDir tmp;
    HeldDirectory held(tmp.path);
    host::Listing listing;
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((tmp / "CHILD.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        host::Listing seen;
        bool ok = fd >= 0 && close(fd) == 0 && host::listing_at(held.fd, seen) == host::DOS_OK &&
                  seen->host_name_of("child.txt") == "CHILD.TXT";
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see its own file";
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    EXPECT_EQ(listing->host_name_of("child.txt"), "CHILD.TXT");
}

// More changes than the event queue holds (another process's burst): the
// kernel drops what follows, so the listing it kept is read afresh at its
// next use, and shows what the directory holds now, the changes made after
// the queue filled too.
TEST(WatchedListing, AQueueThatOverflowedIsReadAfresh)
{
    long queue = 0;
    std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    if (limit == nullptr || std::fscanf(limit, "%ld", &queue) != 1)
        queue = 0;
    if (limit != nullptr)
        std::fclose(limit);
    if (queue <= 0 || queue > (1L << 18))
        GTEST_SKIP() << "an event queue of " << queue << " is not filled in a moment";
    host::watch_kept_listings();
    TempDir tmp;
    HeldDirectory held(tmp.path);
    write_file(tmp / "FIRST.ARC", "1");
    host::Listing listing;
    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
    ASSERT_EQ(listing->host_name_of("FIRST.ARC"), "FIRST.ARC");
    // Two events a rename, back and forth, past the queue's end.
    const std::string names[2] = {tmp / "FIRST.ARC", tmp / "SECOND.ARC"};
    const long renames = queue / 2 + 8;
    for (long i = 0; i < renames; ++i)
        ASSERT_EQ(rename(names[i % 2].c_str(), names[(i + 1) % 2].c_str()), 0);
    ASSERT_EQ(unlink(names[renames % 2].c_str()), 0);
    write_file(tmp / "LAST.ARC", "2");

    ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);

    EXPECT_EQ(listing->host_name_of("LAST.ARC"), "LAST.ARC");
    EXPECT_EQ(listing->host_name_of("FIRST.ARC"), "");
    EXPECT_EQ(listing->host_name_of("SECOND.ARC"), "");
    EXPECT_EQ(dos_names_by_host_name(*listing), read_afresh(tmp.path));
}

// Without inotify (none to be had, or the watch refused), listings are
// kept by their status as before, and still see every change.
TEST(WatchedListing, WithoutWatchesEveryChangeIsStillSeen)
{
    for (const char* entry : {"inotify_init1", "inotify_add_watch"}) {
        host::watch_kept_listings();
        fault::Injector inject;
        inject.fail_always(entry, EMFILE);
        TempDir tmp;
        HeldDirectory held(tmp.path);
        host::Listing listing;
        for (int round = 0; round < 20; ++round) {
            const std::string made = "N" + std::to_string(round) + ".ARC";
            ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
            write_file(tmp / made, "x");
            ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
            ASSERT_EQ(listing->host_name_of(made), made) << entry << ", round " << round;
            ASSERT_EQ(unlink((tmp / made).c_str()), 0);
            ASSERT_EQ(host::listing_at(held.fd, listing), host::DOS_OK);
            ASSERT_EQ(listing->host_name_of(made), "") << entry << ", round " << round;
        }
    }
}

}  // namespace
