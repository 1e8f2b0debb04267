// Aliases: how host names that are no plain 8.3 name are seen, and every host
// operation reaching such a file through its alias on a real directory.
#include "dos_host.h"
#include "host_attributes.h"
#include "owned_file.h"
#include "replace_in_place.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using kit_test::TempDir;
using kit_test::file_exists;
using kit_test::read_file;
using kit_test::write_file;

namespace {

// Resolves symbolic links, so that paths built from the result can be compared with getcwd, which
// reports a path without links. If the path cannot be resolved it is returned unchanged.
std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// ------------------------------------------------------- the alias rule --

struct FormCase {
    // A std::string because some rows build their names, such as the one of 255 characters.
    std::string host_name;
    const char* want_prefix;  // the two characters before the hash
    const char* want_ext;     // "" when the alias has no extension
};

// The form checked here is two prefix characters, four hash characters, '~', one more hash
// character, then a dot and extension if there is one, as in MYK886~5.ZIP.
TEST(DosAlias, ValidEightThreeNameWithPrefixHashTildeAndExtension)
{
    const FormCase cases[] = {
        {"My Photos 2019.zip", "MY", "ZIP"},
        {"notes.zip", "NO", "ZIP"},  // a valid name needs one only as a case twin
        {".secret.zip", "SE", "ZIP"},        // leading dots skipped
        {"..hidden", "HI", ""},
        {"\xc3\xa4rger.zip", "RG", "ZIP"},  // "ärger": non-ASCII bytes dropped
        {"\xc3\xa4.zip", "__", "ZIP"},      // nothing valid left: '_' fills in
        {"archive.tar.gz", "AR", "GZ"},     // the last extension counts
        {"report.final.version", "RE", "VER"},
        {"a b c.t x t", "AB", "TXT"},       // blanks dropped
        {"a~b~c.z~p", "AB", "Z~P"},         // no '~' in the prefix
        {"#1 (copy).zip", "#1", "ZIP"},
        {"x", "X_", ""},
        {"name.", "NA", ""},                // a trailing dot is no extension
        {"a.\xc3\x89XT", "A_", "XT"},
        {"...", "__", ""},                  // only dots
        {"   ", "__", ""},                  // only blanks
        {". .", "__", ""},
        {" . . ", "__", ""},
        {std::string(255, 'q'), "QQ", ""},  // as long as a host name gets
        {std::string(250, 'v') + ".data", "VV", "DAT"},
        {"a,b;c=d+e[f].txt", "AB", "TXT"},
    };
    for (const FormCase& c : cases) {
        const std::string alias = host::dos_alias(c.host_name);
        // Names the host name and its alias in each failure below, whichever row it comes from.
        SCOPED_TRACE('"' + c.host_name + "\" -> " + alias);
        EXPECT_TRUE(host::is_dos_name(alias));
        EXPECT_EQ(host::dos_upper(alias), alias);
        // An assertion, because the fixed positions read below need at least eight characters.
        ASSERT_GE(alias.size(), 8u);
        EXPECT_EQ(alias[6], '~');
        EXPECT_EQ(alias.substr(0, 2), c.want_prefix);
        // Position 8 is the dot, so the extension starts at 9: MYK886~5.ZIP gives ZIP. An alias of
        // exactly eight characters has none.
        EXPECT_EQ(alias.size() > 8 ? alias.substr(9) : std::string(), c.want_ext);
        // Later rounds supply the alternatives when an alias is already taken, so they must be
        // valid names too and differ from the first alias.
        for (unsigned round = 1; round < 4; ++round) {
            const std::string again = host::dos_alias(c.host_name, round);
            EXPECT_TRUE(host::is_dos_name(again)) << again;
            EXPECT_NE(again, alias) << "round " << round;
            // Cuts out the hash and the tilde: MYK886~5.ZIP and MYE1N0~I.ZIP both leave MY.ZIP.
            // Only the middle may change from round to round.
            EXPECT_EQ(again.substr(0, 2) + again.substr(8), alias.substr(0, 2) + alias.substr(8));
        }
    }
}

// The exact form, worked out by hand from 64-bit FNV-1a: every process of
// the kit (yelk and the comspec it starts) must compute the same aliases,
// now and in later builds.
TEST(DosAlias, FixedForEveryProcessAndBuild)
{
    // Literal values, so that a change to the hash, its input or its digits fails here even if the
    // aliases still have the right form.
    EXPECT_EQ(host::dos_alias("My Photos 2019.zip"), "MYK886~5.ZIP");
    EXPECT_EQ(host::dos_alias("My Photos 2019.zip", 1), "MYE1N0~I.ZIP");
    EXPECT_EQ(host::dos_alias(".secret.zip"), "SEPKRT~K.ZIP");
    EXPECT_EQ(host::dos_alias("\xc3\xa4rger.zip"), "RGP14Q~F.ZIP");
    EXPECT_EQ(host::dos_alias("notes.zip"), "NOIO7K~J.ZIP");
}

TEST(DosAlias, HashTellsApartNamesThatTheRestMakesEqual)
{
    // The first three names and My_Photos_2019.zip reduce to MY and ZIP, the other four to RG and
    // ZIP. Within each group only the hash can differ, so it has to take in letter case, blanks
    // and the bytes that the prefix drops.
    const std::vector<std::string> names = {
        "My Photos 2019.zip", "my photos 2019.zip", "My Photos 2019 .zip", "My_Photos_2019.zip",
        "\xc3\xa4rger.zip",   "\xc3\xb6rger.zip",   "\xc3\xa4rger.ZIP",    "rger.zip",
    };
    std::set<std::string> aliases;
    for (const std::string& n : names)
        aliases.insert(host::dos_alias(n));
    // The set drops duplicates, so equal sizes mean that no two names share an alias.
    EXPECT_EQ(aliases.size(), names.size());
}

// ------------------------------------------------ a directory's DOS names --

std::map<std::string, std::string> view_of(const std::vector<std::string>& names)
{
    // The result is matched to the input by index. Keying the map by host name removes the input
    // order, so two views of one directory can be compared directly. The names must be distinct,
    // or later ones overwrite earlier ones.
    std::vector<std::string> dos = host::dos_names_of(names);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out[names[i]] = dos[i];
    return out;
}

// Two names whose first aliases are equal, found by trying names in turn.
std::pair<std::string, std::string> colliding_pair(const std::string& stem)
{
    std::map<std::string, std::string> seen;  // alias -> name
    // There is no upper bound: the names are all different while the aliases are finite in number,
    // so a repeat must come. The shared stem and extension leave only the hash to tell them apart.
    for (int i = 0;; ++i) {
        std::string name = stem + " " + std::to_string(i) + ".zip";
        // emplace leaves an existing entry alone, so on a repeat the iterator points to the
        // earlier name with the same alias.
        auto [it, inserted] = seen.emplace(host::dos_alias(name), name);
        // Returned in byte order, not in the order found, because the smaller name is the one that
        // keeps the alias. "Holiday 10.zip" comes before "Holiday 9.zip", as '1' is below '9'.
        if (!inserted)
            return {std::min(it->second, name), std::max(it->second, name)};
    }
}

// One directory's host names and the DOS name expected for each; the name describes the rule and
// is printed on failure.
struct ViewCase {
    const char* name;
    std::vector<std::string> host_names;
    std::map<std::string, std::string> want;
};

// The order of claims is what counts: plain 8.3 names come first, then the others in byte order,
// each moving to its next round while its alias is taken. In byte order capitals precede small
// letters, so NOTES.ZIP wins over notes.zip.
TEST(DosNames, PlainNamesTwinsAndCollisions)
{
    using host::dos_alias;
    // Both names have the same first alias, so dos_alias(first) stands for either one's in the
    // rows below. Those rows list second before first to show that the input order does not
    // decide.
    const auto [first, second] = colliding_pair("Holiday");
    const ViewCase cases[] = {
        {"a valid name is itself, upper-cased",
         {"readme.txt", "A", "x.Y"},
         {{"readme.txt", "README.TXT"}, {"A", "A"}, {"x.Y", "X.Y"}}},
        {"case twins: the first in byte order keeps its name",
         {"notes.zip", "NOTES.ZIP"},
         {{"NOTES.ZIP", "NOTES.ZIP"}, {"notes.zip", dos_alias("notes.zip")}}},
        {"three twins",
         {"a.txt", "A.txt", "A.TXT"},
         {{"A.TXT", "A.TXT"}, {"A.txt", dos_alias("A.txt")}, {"a.txt", dos_alias("a.txt")}}},
        {"long names, dot files, non-ASCII",
         {"My Photos 2019.zip", ".secret.zip", "\xc3\xa4rger.zip", ".profile"},
         {{"My Photos 2019.zip", "MYK886~5.ZIP"},
          {".secret.zip", "SEPKRT~K.ZIP"},
          {"\xc3\xa4rger.zip", "RGP14Q~F.ZIP"},
          {".profile", dos_alias(".profile")}}},
        {"a plain name holding an alias keeps it; the long name settles on the next",
         {"My Photos 2019.zip", "myk886~5.zip"},
         {{"myk886~5.zip", "MYK886~5.ZIP"}, {"My Photos 2019.zip", "MYE1N0~I.ZIP"}}},
        {"the alias of a twin stays out of its twin's way",
         {"notes.zip", "NOTES.ZIP", host::dos_upper(dos_alias("notes.zip"))},
         {{"NOTES.ZIP", "NOTES.ZIP"},
          {host::dos_upper(dos_alias("notes.zip")), dos_alias("notes.zip")},
          {"notes.zip", dos_alias("notes.zip", 1)}}},
        {"two long names colliding: the first in byte order keeps the alias",
         {second, first},
         {{first, dos_alias(first)}, {second, dos_alias(second, 1)}}},
        {"alone, the second has its own alias again",
         {second},
         {{second, dos_alias(second)}}},
        {"a plain name on both names' alias pushes both on, each by its own hash",
         {second, first, host::dos_upper(dos_alias(first))},
         {{host::dos_upper(dos_alias(first)), dos_alias(first)},
          {first, dos_alias(first, 1)},
          {second, dos_alias(second, 1)}}},
    };
    for (const ViewCase& c : cases)
        EXPECT_EQ(view_of(c.host_names), c.want) << c.name;
}

// A large directory of every kind of name: each DOS name valid and
// distinct, the same whatever order the directory is read in, and the same
// after siblings come and go.
TEST(DosNames, DistinctStableAndIndependentOfReadOrder)
{
    // A fixed seed, so that the generator draws the same numbers on each run.
    std::mt19937 rng(2019);
    // Mixes valid characters with blanks, dots and tildes. The last five are the bytes of two
    // UTF-8 characters, drawn one by one, so names with broken sequences occur as well.
    const std::string alphabet = std::string("abcXYZ019 .~_-!") + "\xc3\xa4\xe2\x82\xac";
    std::vector<std::string> names;
    std::set<std::string> unique;
    // Keeps out what a directory cannot hold: an empty name, the two dot entries and a second
    // entry of the same name. The upper-cased copies below can be such repeats when a name has no
    // small letters.
    auto add = [&](const std::string& n) {
        if (n != "." && n != ".." && !n.empty() && unique.insert(n).second)
            names.push_back(n);
    };
    for (int i = 0; i < 4000; ++i) {
        std::string n;
        // Lengths run from 1 to 12, and for every tenth name from 1 to 40, so both short 8.3 names
        // and long ones turn up.
        std::size_t len = 1 + rng() % (i % 10 == 0 ? 40 : 12);
        for (std::size_t k = 0; k < len; ++k)
            n += alphabet[rng() % alphabet.size()];
        add(n);
        if (i % 7 == 0)
            add(host::dos_upper(n));  // twins
        if (i % 11 == 0)
            add(host::dos_alias(n));  // plain names in the aliases' way
    }
    // A pair known to collide, since random names alone do not guarantee one.
    const auto [first, second] = colliding_pair("Report");
    add(first);
    add(second);

    const std::map<std::string, std::string> view = view_of(names);
    std::set<std::string> dos_names;
    for (const auto& [host_name, dos] : view) {
        EXPECT_TRUE(host::is_dos_name(dos)) << host_name << " -> " << dos;
        EXPECT_EQ(host::dos_upper(dos), dos) << host_name;
        // True for a name that is not 8.3 and for a twin that lost its plain name. Both must carry
        // an alias, which shows by its tilde; a plain name that kept its own is not held to this.
        if (!host::is_dos_name(host_name) || dos != host::dos_upper(host_name)) {
            EXPECT_NE(dos.find('~'), std::string::npos) << host_name << " -> " << dos;
        }
        // insert reports false when the DOS name was already given to another file.
        EXPECT_TRUE(dos_names.insert(dos).second) << "taken twice: " << dos;
    }

    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // The same names in another order have to give the same mapping, as the order in which a
    // directory is read is not fixed.
    EXPECT_EQ(view_of(shuffled), view);

    // Siblings come and go: 600 names removed and 600 new ones. A name
    // whose first alias meets no other name's first alias and no 8.3 name,
    // before or after, keeps its alias.
    std::vector<std::string> changed;
    // Drops the first 600 names of the shuffled list but spares the colliding pair wherever it
    // landed, because the last two expectations look it up.
    for (std::size_t i = 0; i < shuffled.size(); ++i)
        if (i >= 600 || shuffled[i] == first || shuffled[i] == second)
            changed.push_back(shuffled[i]);
    for (int i = 0; i < 600; ++i)
        changed.push_back("new sibling " + std::to_string(i) + ".zip");
    const std::map<std::string, std::string> after = view_of(changed);
    // Counts how many claims each DOS name could meet. A valid 8.3 name is counted under both its
    // upper-cased form and its first alias, since it needs the alias when a twin takes the plain
    // form: notes.zip claims NOTES.ZIP and NOIO7K~J.ZIP.
    auto clashes = [](const std::vector<std::string>& dir) {
        std::map<std::string, int> claims;  // first alias or 8.3 name -> claimants
        for (const std::string& n : dir) {
            if (host::is_dos_name(n))
                ++claims[host::dos_upper(n)];
            ++claims[host::dos_alias(n)];
        }
        return claims;
    };
    const std::map<std::string, int> claims_before = clashes(names);
    const std::map<std::string, int> claims_after = clashes(changed);
    std::size_t kept = 0, moved = 0;
    for (const auto& [host_name, dos] : after) {
        auto it = view.find(host_name);
        // Passes over the new siblings, which have no earlier name to compare, and plain names
        // that simply keep their own.
        if (it == view.end() || (host::is_dos_name(host_name) && dos == host::dos_upper(host_name)))
            continue;
        const std::string alias = host::dos_alias(host_name);
        // A count of 1 on both sides means that the name itself is the sole claimant before and
        // after, so its first alias must hold in both views.
        if (claims_before.at(alias) == 1 && claims_after.at(alias) == 1) {
            EXPECT_EQ(dos, alias) << host_name;
            EXPECT_EQ(it->second, alias) << host_name;
            ++kept;
        } else if (it->second != dos) {
            ++moved;  // a colliding sibling came or went
        }
    }
    // Guards against a loop that passes because it compared hardly anything: many names must have
    // kept their alias, and at least one must have moved.
    EXPECT_GT(kept, 2500u);
    EXPECT_GT(moved, 0u);
    // The pair stayed through the change, so the smaller name still has the first alias and the
    // other its second.
    EXPECT_EQ(after.at(first), host::dos_alias(first));
    EXPECT_EQ(after.at(second), host::dos_alias(second, 1));
}

// ------------------------------------------- host operations by alias --

class AliasedFiles : public ::testing::Test {
protected:
    // A new fixture is built for each test, so each one starts from its own directory.
    TempDir dir;
    // The resolved path of the directory, set in SetUp; the expected paths in the tests are built
    // on it.
    std::string root;
    // These three names contain blanks, so none is a valid 8.3 name and each has to be reached by
    // an alias.
    const std::string photos = "My Photos 2019.zip";
    const std::string folder = "Long Folder Name";
    const std::string inner = "inner file.txt";

    void SetUp() override
    {
        // Resolved first, because a temporary directory reached through a link would not match
        // what getcwd returns later.
        root = canonical(dir.path);
        write_file(root + "/" + photos, "photos");
        // Twins that differ only in case, which needs a case-sensitive file system. NOTES.ZIP
        // keeps the plain name and notes.zip gets an alias; the different contents show which of
        // them was opened.
        write_file(root + "/notes.zip", "lower");
        write_file(root + "/NOTES.ZIP", "upper");
        write_file(root + "/\xc3\xa4rger.zip", "umlaut");
        write_file(root + "/.secret.zip", "secret");
        ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0);
        write_file(root + "/" + folder + "/" + inner, "inside");
        // The target is relative and so is looked up beside the link. The link and the FIFO are
        // there to be left out of searches.
        ASSERT_EQ(symlink(photos.c_str(), (root + "/link to photos.zip").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/a long fifo").c_str(), 0644), 0);
    }
    // A test may have changed into the temporary directory. Leaving it here comes before the
    // fixture's members are destroyed, and so before dir goes away. A failing chdir is ignored.
    void TearDown() override
    {
        if (chdir("/") != 0) {
        }
    }
    // The DOS path of a host name of the root, by its alias.
    std::string by_alias(const std::string& host_name) const { return root + "/" + host::dos_alias(host_name); }
    std::string folder_alias() const { return root + "/" + host::dos_alias(folder); }

    // The directory that holds what a DOS path names, open, and that name
    // as it is on the disk.
    host::File parent_of(const std::string& dos_path, std::string& host_name)
    {
        // The open descriptor passes to the returned host::File. An EXPECT is used because a fatal
        // assertion cannot return from a function with a result; on failure the descriptor may
        // still be -1.
        int fd = -1;
        EXPECT_EQ(host::open_parent_directory(dos_path, fd, host_name), host::DOS_OK) << dos_path;
        return host::File(fd);
    }

    std::string read_through_host(const std::string& dos_path)
    {
        // Opens, reads and closes a file through the host layer. Failures come back as text in
        // brackets, so that a comparison with the expected content fails with a readable reason.
        int fd = -1;
        if (host::open_read(dos_path, host::Share::deny_write, fd) != host::DOS_OK)
            return "(not opened)";
        char buffer[64];
        // One block of 64 bytes is enough, since the fixture's files hold a few characters each.
        long long n = host::read_block(fd, buffer, sizeof buffer);
        EXPECT_EQ(host::close_file(fd), host::DOS_OK);
        // The sign is tested before the cast, which would turn a negative count into a huge
        // length.
        return n < 0 ? "(read failed)" : std::string(buffer, static_cast<std::size_t>(n));
    }
};

// Collects results until a call returns something other than DOS_OK. The end of the matches and an
// error look alike to the caller: both just end the list, which may be empty. The state carries
// the position from one call to the next.
std::vector<host::FindResult> search(const std::string& pattern, uint8_t mask)
{
    std::vector<host::FindResult> out;
    host::FindState state;
    host::FindResult r;
    for (int err = host::find_first(pattern, mask, state, r); err == host::DOS_OK; err = host::find_next(state, r))
        out.push_back(r);
    return out;
}

// One line per result in the order found, so comparing two listings checks the order and both
// names at once.
std::string listing(const std::vector<host::FindResult>& results)
{
    std::string out;
    for (const host::FindResult& r : results)
        out += r.name + "=" + r.host_name + "\n";
    return out;
}

TEST_F(AliasedFiles, SearchShowsEveryFileAndDirectoryUnderItsDosName)
{
    using host::dos_alias;
    std::vector<std::pair<std::string, std::string>> want = {
        {dos_alias(photos), photos},           {dos_alias("notes.zip"), "notes.zip"},
        {"NOTES.ZIP", "NOTES.ZIP"},            {dos_alias("\xc3\xa4rger.zip"), "\xc3\xa4rger.zip"},
        {dos_alias(".secret.zip"), ".secret.zip"}, {dos_alias(folder), folder},
    };
    // Pairs sort by their first part, the DOS name, which is the order the search has to deliver.
    std::sort(want.begin(), want.end());
    std::string all;
    for (const auto& [dos, name] : want)
        all += dos + "=" + name + "\n";
    // The mask 0x37 includes both 0x02 for hidden files and 0x10 for directories, so the dot file
    // and the folder are shown too.
    EXPECT_EQ(listing(search(root + "/*.*", 0x37)), all);  // sorted by DOS name; no link, no FIFO

    // The dot file is hidden; the directory only with its bit in the mask.
    const std::vector<host::FindResult> plain = search(root + "/*.zip", 0);
    // The four are the photos, both notes twins and the umlaut file. The link also ends in .zip
    // but is not counted, and the pattern in small letters matches the upper-cased extensions.
    EXPECT_EQ(plain.size(), 4u);
    for (const host::FindResult& r : plain)
        EXPECT_NE(r.host_name, ".secret.zip");
    const std::vector<host::FindResult> hidden = search(root + "/SE*.ZIP", 0x02);
    // The single result is asserted before it is indexed. The pattern matches the alias
    // SEPKRT~K.ZIP, as the host name itself begins with a dot.
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].attributes & host::ATTR_HIDDEN, host::ATTR_HIDDEN);
    // The length of "secret", the file's content.
    EXPECT_EQ(hidden[0].size, 6u);
    const std::vector<host::FindResult> dirs = search(root + "/LO*", 0x10);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0].host_name, folder);
    EXPECT_EQ(dirs[0].attributes & host::ATTR_DIRECTORY, host::ATTR_DIRECTORY);
}

// Used by two tests: here as a search pattern and the names found, and in
// PathsResolveThroughAliases as a DOS path and the host path it leads to, both below the root.
struct NamedCase {
    std::string pattern;  // below the root
    std::string want;     // host names found, in order
};

TEST_F(AliasedFiles, SearchByAliasOrByHostName)
{
    const NamedCase cases[] = {
        {"/" + host::dos_alias(photos), photos},
        {"/" + host::dos_upper(host::dos_alias("notes.zip")), "notes.zip"},
        {"/notes.zip", "NOTES.ZIP"},                  // an 8.3 name keeps its DOS meaning
        {"/" + photos, photos},                       // a long host name as typed
        {"/MY PHOTOS 2019.ZIP", photos},              // regardless of case
        {"/link to photos.zip", ""},                  // still no link
        {"/" + host::dos_alias(folder) + "/*.*", inner},  // an aliased directory part
        {"/" + folder + "/*.TXT", inner},
    };
    // The mask 0x27 has the hidden bit but not 0x10, so directories do not appear. The names found
    // are joined by blanks, and a search without a match gives the empty string.
    for (const NamedCase& c : cases) {
        std::string got;
        for (const host::FindResult& r : search(root + c.pattern, 0x27))
            got += (got.empty() ? "" : " ") + r.host_name;
        EXPECT_EQ(got, c.want) << c.pattern;
    }
}

// Whatever a search shows, a lookup of that DOS name finds again: through
// collisions settled on later rounds, a plain name holding an alias, twins.
TEST_F(AliasedFiles, EveryNameASearchShowsLeadsBackToItsFile)
{
    const auto [first, second] = colliding_pair("Holiday");
    // A second pair with another stem, so that two separate collisions are settled in the same
    // directory.
    const auto [third, fourth] = colliding_pair("Trip");
    for (const std::string& n : {first, second, third, fourth, std::string("myk886~5.zip"), std::string("a.txt"),
                                 std::string("A.txt"), std::string("A.TXT")})
        write_file(root + "/" + n, n);
    // The colliding names share their first alias, so this one file, whose plain name is that
    // alias, takes it from both.
    write_file(root + "/" + host::dos_alias(third), "plain");  // both Trip names pushed on
    const std::vector<host::FindResult> all = search(root + "/*.*", 0x37);
    // The nine are the two pairs, myk886~5.zip, the three a.txt twins and the plain file just
    // written. The link and the FIFO are not counted.
    ASSERT_EQ(all.size(), 15u);  // six of the fixture, nine more
    std::set<std::string> shown;
    for (const host::FindResult& r : all) {
        shown.insert(r.name);
        std::string got;
        ASSERT_EQ(host::resolve_path(root + "/" + r.name, got), host::DOS_OK) << r.name;
        // Checks the way back: the DOS name shown has to resolve to the very host name the search
        // reported with it, not to a sibling that shares its first alias.
        EXPECT_EQ(got, root + "/" + r.host_name) << r.name;
    }
    EXPECT_EQ(shown.size(), all.size());
    // Confirms that the collisions really happened. The second Holiday name gave way to the first,
    // the photos to myk886~5.zip, and both Trip names to the plain file; without this the loop
    // above might have met first aliases only.
    EXPECT_EQ(shown.count(host::dos_alias(second, 1)), 1u);
    EXPECT_EQ(shown.count(host::dos_alias(photos, 1)), 1u);
    EXPECT_EQ(shown.count(host::dos_alias(third, 1)), 1u);
    EXPECT_EQ(shown.count(host::dos_alias(fourth, 1)), 1u);
}

TEST_F(AliasedFiles, PathsResolveThroughAliases)
{
    // An alias depends on the name alone, so it can be computed without looking into the folder.
    const std::string inner_alias = host::dos_alias(inner);
    // Both slashes and backslashes separate parts. A last part that matches no file is kept as
    // written, so that new files can be named, while an aliased directory before it is still
    // translated.
    const NamedCase cases[] = {
        {"/" + host::dos_alias(photos), "/" + photos},
        {"/AB1234~Z.ZIP", "/AB1234~Z.ZIP"},  // alias-shaped but nobody's: kept as written
        {"\\" + host::dos_alias(folder) + "\\" + inner_alias, "/" + folder + "/" + inner},
        {"/" + host::dos_alias(folder) + "/NEW.TXT", "/" + folder + "/NEW.TXT"},  // a new name as written
        {"/" + std::string("myk886~5.zip"), "/" + photos},                       // aliases ignore case too
        {"/NOTES.ZIP", "/NOTES.ZIP"},
        {"/Notes.Zip", "/NOTES.ZIP"},  // the twin with an alias is not reached by the plain name
        {"/" + host::dos_alias("notes.zip"), "/notes.zip"},
        {"/" + host::dos_alias("\xc3\xa4rger.zip"), "/\xc3\xa4rger.zip"},
        {"/" + host::dos_alias(".secret.zip"), "/.secret.zip"},
    };
    for (const NamedCase& c : cases) {
        std::string got;
        ASSERT_EQ(host::resolve_path(root + c.pattern, got), host::DOS_OK) << c.pattern;
        EXPECT_EQ(got, root + c.want) << c.pattern;
    }
    std::string got;
    // The photos are a file, so nothing can lie below them. A missing last part is accepted, but a
    // directory part that is no directory is an error.
    EXPECT_EQ(host::resolve_path(root + "/" + host::dos_alias(photos) + "/X", got), host::DOS_PATH_NOT_FOUND);
}

TEST_F(AliasedFiles, OpenTimesAndAttributesTakeAliases)
{
    EXPECT_EQ(read_through_host(by_alias(photos)), "photos");
    EXPECT_EQ(read_through_host(by_alias("notes.zip")), "lower");
    // A valid 8.3 name in mixed case means the twin that holds the plain name, so this reads
    // NOTES.ZIP and not notes.zip.
    EXPECT_EQ(read_through_host(root + "/notes.ZIP"), "upper");
    EXPECT_EQ(read_through_host(by_alias("\xc3\xa4rger.zip")), "umlaut");
    EXPECT_EQ(read_through_host(folder_alias() + "/" + host::dos_alias(inner)), "inside");

    int fd = -1;
    std::string name;
    // The functions ending in _at take an open directory and the name as it is on the disk, so the
    // alias is translated once, here.
    host::File dir_of_photos = parent_of(by_alias(photos), name);
    EXPECT_EQ(name, photos);
    ASSERT_EQ(host::open_read_write_at(dir_of_photos.fd(), name, fd), host::DOS_OK);
    // Six bytes replace the six of "photos", so nothing of the old content is left behind.
    ASSERT_EQ(host::write_block(fd, "PHOTOS", 6), 6);
    EXPECT_EQ(host::close_file(fd), host::DOS_OK);
    EXPECT_EQ(read_file(root + "/" + photos), "PHOTOS");
    // Creating under the alias has to find the existing file; otherwise a second file named like
    // the alias would appear beside it.
    EXPECT_EQ(host::create_new(by_alias(photos), host::Share::deny_all, fd), host::DOS_FILE_EXISTS);

    const timespec when = {1262347384, 123456789};
    ASSERT_EQ(host::set_file_times(by_alias("notes.zip"), when, when), host::DOS_OK);
    struct stat st {};
    ASSERT_EQ(stat((root + "/notes.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    // The nanoseconds must survive as well, so the time may not be rounded on its way to the file.
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
    ASSERT_EQ(stat((root + "/NOTES.ZIP").c_str(), &st), 0);
    // The twin still has the time at which SetUp wrote it.
    EXPECT_NE(st.st_mtim.tv_sec, when.tv_sec);  // its twin untouched
    timespec got {};
    ASSERT_EQ(host::get_file_time(by_alias("notes.zip"), got), host::DOS_OK);
    EXPECT_EQ(got.tv_sec, when.tv_sec);

    ASSERT_EQ(kit_test::set_attributes_through_open_file(by_alias(photos), host::ATTR_READ_ONLY), host::DOS_OK);
    ASSERT_EQ(stat((root + "/" + photos).c_str(), &st), 0);
    // The mask 0222 covers the write bits of owner, group and others; read-only clears all three.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    uint8_t attributes = 0;
    ASSERT_EQ(host::get_attributes(by_alias(photos), attributes), host::DOS_OK);
    EXPECT_EQ(attributes & host::ATTR_READ_ONLY, host::ATTR_READ_ONLY);
    // The refusal comes from the read-only attribute. On POSIX systems, deleting a file depends on
    // the rights to its directory and not on the file's own write bits.
    EXPECT_EQ(host::delete_file(by_alias(photos)), host::DOS_ACCESS_DENIED);
    ASSERT_EQ(kit_test::set_attributes_through_open_file(by_alias(photos), 0), host::DOS_OK);
    ASSERT_EQ(host::get_attributes(folder_alias(), attributes), host::DOS_OK);
    EXPECT_EQ(attributes & host::ATTR_DIRECTORY, host::ATTR_DIRECTORY);
}

TEST_F(AliasedFiles, DeleteRenameAndReplaceTakeAliases)
{
    ASSERT_EQ(host::delete_file(by_alias("notes.zip")), host::DOS_OK);
    EXPECT_FALSE(file_exists(root + "/notes.zip"));
    // Deleting by the alias must not touch the twin that holds the plain name.
    EXPECT_EQ(read_file(root + "/NOTES.ZIP"), "upper");

    std::string from;
    std::string to;
    host::File dir = parent_of(by_alias(photos), from);
    // This second handle opens the same directory again; what the test needs from the call is the
    // disk name in to.
    host::File same = parent_of(by_alias("\xc3\xa4rger.zip"), to);
    EXPECT_EQ(to, "\xc3\xa4rger.zip");
    // The target exists, so the rename is refused. A bare POSIX rename would silently replace it.
    EXPECT_EQ(host::rename_at(dir.fd(), from, to), host::DOS_FILE_EXISTS);
    // The new name is a host name and is used as given, although it is no 8.3 name. From here on
    // the old name in from no longer exists.
    ASSERT_EQ(host::rename_at(dir.fd(), from, "Holiday 2019.zip"), host::DOS_OK);
    EXPECT_FALSE(file_exists(root + "/" + photos));
    EXPECT_EQ(read_file(root + "/Holiday 2019.zip"), "photos");

    host::TemporaryFile replacement;
    ASSERT_EQ(replacement.create_at(dir.fd(), "tmXXXXXX", host::Share::deny_all), host::DOS_OK);
    ASSERT_EQ(host::write_at(replacement.fd(), "replacement", 11, 0), 11);
    host::EntryStatus target;
    // The identity of the file to be replaced has to be read before replace is called, which takes
    // it together with the name.
    ASSERT_EQ(host::status_at(dir.fd(), to, target), host::DOS_OK);
    ASSERT_EQ(replacement.replace(to, target.identity), host::DOS_OK);
    EXPECT_EQ(read_file(root + "/\xc3\xa4rger.zip"), "replacement");
    // The temporary file has become the target, so its own name must be gone.
    EXPECT_FALSE(file_exists(root + "/" + replacement.name()));
    // Had the alias been used as a disk name, the replacement would now be a separate file under
    // it.
    EXPECT_FALSE(file_exists(root + "/" + host::dos_alias("\xc3\xa4rger.zip")));  // no file under the alias

    // from is filled anew with the name inside the folder. The move then goes from that
    // directory's descriptor to the root's, which is still open in dir.
    host::File folder_dir = parent_of(folder_alias() + "/" + host::dos_alias(inner), from);
    EXPECT_EQ(from, inner);
    ASSERT_EQ(host::move_at(folder_dir.fd(), from, dir.fd(), "OUT.TXT", false), host::DOS_OK);
    EXPECT_EQ(read_file(root + "/OUT.TXT"), "inside");
}

TEST_F(AliasedFiles, ChangeIntoAnAliasedDirectory)
{
    ASSERT_EQ(host::change_directory(folder_alias()), host::DOS_OK);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // getcwd reports the real name, so the alias was translated and not merely accepted. The
    // comparison relies on the root being free of links.
    EXPECT_EQ(std::string(cwd), root + "/" + folder);
    // A path without a directory part is looked up in the current directory, which now is the
    // aliased folder.
    EXPECT_EQ(read_through_host(host::dos_alias(inner)), "inside");  // relative, by alias
    ASSERT_EQ(host::change_directory(".."), host::DOS_OK);
    // Works because the step before led back to the root, where this relative alias is valid.
    ASSERT_EQ(host::change_directory(host::dos_upper(host::dos_alias(folder))), host::DOS_OK);
    EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)), root + "/" + folder);
    // From inside the folder, .. is the root, so the alias does name the photos; as they are a
    // file, changing into them fails.
    EXPECT_EQ(host::change_directory("..\\" + host::dos_alias(photos)), host::DOS_PATH_NOT_FOUND);
}

}  // namespace
