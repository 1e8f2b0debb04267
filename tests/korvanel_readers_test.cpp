// Every reader reads a stripped archive as it read the original: Python's
// zipfile, Info-ZIP's unzip, bsdtar and 7z, each on the archive before and
// after korvanel, must list the same members with the same sizes and data
// wherever it read the original whole; an archive that any of them could
// read otherwise is refused and left as it was. The archives are a table
// made to tell readers apart (end records in the comment, members that only
// the local headers list, local headers at odds with the central
// directory), and a corpus made from the fuzz target's seeds: each seed,
// its comment long enough to send bsdtar to the local headers, end records
// in its comment, and a few of its bytes changed at random.
#include "korvanel_run.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using kit_test::ProcessResult;
using kit_test::RunOptions;
using kit_test::TempDir;
using kit_test::build_zip;
using kit_test::korvanel;
using kit_test::le16;
using kit_test::le32;
using kit_test::le64;
using kit_test::list_dir;
using kit_test::read_file;
using kit_test::write_file;

namespace {

const std::string& BANNER = kit_test::KORVANEL_BANNER;
const std::string END_SIGNATURE("PK\x05\x06", 4);

// A comment longer than the 16 KiB at the end of a file in which bsdtar
// looks for the end record: bsdtar then reads the original by its local
// headers, and the stripped archive by its central directory.
const std::string LONG_COMMENT = [] {
    std::string text;
    while (text.size() < 20000)
        text += "a long archive comment, line " + std::to_string(text.size()) + "\n";
    return text;
}();

ProcessResult in(const std::string& cwd, const std::vector<std::string>& argv)
{
    RunOptions o;
    o.cwd = cwd;
    return kit_test::run(argv, o);
}

// What one reader makes of an archive: `whole` when it read every member
// without an error.
struct Reading {
    bool whole = false;
    std::string seen;
};

// The lines of 7z's technical listing that tell members, sizes and data.
std::string members_of_listing(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Path = ", 0) == 0 || line.rfind("Size = ", 0) == 0 || line.rfind("CRC = ", 0) == 0)
            kept += line + "\n";
    return kept;
}

// unzip, bsdtar and 7z: the members' names (and sizes, where the reader
// lists them) and their data, each written out in the order the reader
// takes them.
Reading read_with(const std::string& reader, const std::string& dir, const std::string& name)
{
    std::vector<std::vector<std::string>> commands;
    if (reader == "unzip")
        commands = {{"unzip", "-Z1", name}, {"unzip", "-p", name}};
    else if (reader == "bsdtar")
        commands = {{"bsdtar", "-xOvf", name}};
    else
        commands = {{"7z", "l", "-ba", "-slt", name}, {"7z", "x", "-so", name}};
    Reading r;
    r.whole = true;
    for (const std::vector<std::string>& argv : commands) {
        ProcessResult p = in(dir, argv);
        r.whole = r.whole && p.exit_code == 0;
        const std::string out = argv[1] == "l" ? members_of_listing(p.out) : p.out;
        // bsdtar names what it extracts on standard error.
        r.seen += argv[0] + " " + argv[1] + ": " + std::to_string(p.exit_code) + "\n" + out +
                  (reader == "bsdtar" ? p.err : "");
    }
    return r;
}

// Python's zipfile on every archive of `dir` at once: per archive, each
// member's name, size and the SHA-1 of its data, or the exception.
std::map<std::string, Reading> read_with_python(const std::string& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> argv = {"python3", "-c",
                                     "import hashlib, sys, zipfile\n"
                                     "for path in sys.argv[1:]:\n"
                                     "    try:\n"
                                     "        with zipfile.ZipFile(path) as z:\n"
                                     "            seen = ['%r %d %s' % (i.filename, len(d), hashlib.sha1(d).hexdigest())\n"
                                     "                    for i in z.infolist() for d in [z.read(i)]]\n"
                                     "        print(path + '\\t' + '|'.join(seen))\n"
                                     "    except Exception as e:\n"
                                     "        print(path + '\\t!' + type(e).__name__)\n"};
    argv.insert(argv.end(), names.begin(), names.end());
    ProcessResult p = in(dir, argv);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    std::map<std::string, Reading> readings;
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        Reading& r = readings[line.substr(0, tab)];
        r.seen = line.substr(tab + 1);
        r.whole = r.seen.empty() || r.seen[0] != '!';
    }
    return readings;
}

// What korvanel said of each archive: the text after its "ZIP File: NAME".
std::map<std::string, std::string> verdicts(const std::string& out)
{
    std::map<std::string, std::string> said;
    const std::string MARK = "ZIP File: ";
    for (std::size_t at = out.find(MARK); at != std::string::npos;) {
        const std::size_t name_at = at + MARK.size();
        const std::size_t name_end = out.find(".ZIP", name_at) + 4;  // every name here is NNNN.ZIP
        const std::size_t next = out.find(MARK, name_at);
        said[out.substr(name_at, name_end - name_at)] =
            out.substr(name_end, (next == std::string::npos ? out.size() : next) - name_end);
        at = next;
    }
    return said;
}

struct Outcome {
    std::map<std::string, std::string> said;  // by DOS name
    std::size_t stripped = 0;
    std::size_t refused = 0;
};

// Strips every archive of `archives` (by DOS name) in one run and holds the
// four readers' readings of each stripped one to those of its original.
// An archive korvanel did not strip must be byte for byte as it was.
Outcome strip_and_compare(const std::map<std::string, std::string>& archives)
{
    TempDir before;
    TempDir after;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : archives) {
        write_file(before / name, bytes);
        write_file(after / name, bytes);
    }
    Outcome o;
    ProcessResult r = korvanel({"*.zip"}, after.path);
    EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    o.said = verdicts(r.out);
    EXPECT_EQ(o.said.size(), archives.size()) << r.out;
    for (const auto& [name, bytes] : archives) {
        const std::string now = read_file(after / name);
        const std::string& note = o.said[name];
        if (note == "  striping comment\n" || note == "  no comment found\n") {
            if (now != bytes) {
                names.push_back(name);
                ++o.stripped;
            }
        } else {
            EXPECT_EQ(now, bytes) << name << " changed though korvanel said:" << note;
            ++o.refused;
        }
    }
    EXPECT_EQ(list_dir(after.path).size(), archives.size()) << "left behind in " << after.path;
    if (names.empty())
        return o;
    const std::map<std::string, Reading> py_before = read_with_python(before.path, names);
    const std::map<std::string, Reading> py_after = read_with_python(after.path, names);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto py = py_before.find(name);
        if (py != py_before.end() && py->second.whole) {
            auto later = py_after.find(name);
            EXPECT_TRUE(later != py_after.end() && later->second.seen == py->second.seen)
                << "python zipfile read the original as\n" << py->second.seen << "\nand the stripped one as\n"
                << (later != py_after.end() ? later->second.seen : "(nothing)");
        }
        for (const char* reader : {"unzip", "bsdtar", "7z"}) {
            const Reading was = read_with(reader, before.path, name);
            if (!was.whole)
                continue;
            const Reading is = read_with(reader, after.path, name);
            EXPECT_EQ(is.seen, was.seen) << reader << " reads the stripped archive otherwise";
        }
    }
    return o;
}

void require_readers()
{
    for (const char* tool : {"python3", "unzip", "bsdtar", "7z"})
        if (!kit_test::have_tool(tool)) {
            if (kit_test::under_ci())
                FAIL() << "required tool missing: " << tool;
            GTEST_SKIP() << "tool missing: " << tool;
        }
}

// ------------------------------------------------------ archives by hand --

std::string replace_at(std::string s, std::size_t at, const std::string& with)
{
    return s.replace(at, with.size(), with);
}

// `zip` with its comment (empty in it) replaced by `comment`.
std::string commented(const std::string& zip, const std::string& comment)
{
    const std::size_t end = zip.rfind(END_SIGNATURE);
    return replace_at(zip.substr(0, end + 22), end + 20, le16(static_cast<uint32_t>(comment.size()))) + comment;
}

// A whole archive of one stored member, its end record naming the disks
// `disk` and `central_disk`, as a comment may quote it.
std::string archive_of_disks(const std::string& member, uint16_t disk, uint16_t central_disk)
{
    std::string zip = build_zip({{member, "the evil twin\n", "", ""}});
    const std::size_t end = zip.rfind(END_SIGNATURE);
    return replace_at(zip, end + 4, le16(disk) + le16(central_disk));
}

// GOOD.TXT, its comment an archive of EVIL.TXT placed so that a reader
// taking the comment's end record finds EVIL.TXT's central directory: the
// offsets of the inner archive are those it has at its place in the file.
std::string evil_twin(uint16_t disk, uint16_t central_disk)
{
    const std::string good = build_zip({{"GOOD.TXT", "the good one\n", "", ""}});
    std::string inner = archive_of_disks("EVIL.TXT", disk, central_disk);
    const std::size_t inner_end = inner.rfind(END_SIGNATURE);
    const uint32_t local_at = static_cast<uint32_t>(good.size());  // the comment starts at the end of `good`
    const std::size_t central_at = 30 + 8 + 14;                    // header, name, data
    inner = replace_at(inner, central_at + 42, le32(local_at));
    inner = replace_at(inner, inner_end + 16, le32(local_at + static_cast<uint32_t>(central_at)));
    return commented(good, inner);
}

// KEPT.TXT and HIDDEN.TXT in the local headers, KEPT.TXT alone in the
// central directory, with `comment`.
std::string hidden_member(const std::string& comment)
{
    const std::string kept = build_zip({{"KEPT.TXT", "kept\n", "", ""}});
    const std::string both = build_zip({{"KEPT.TXT", "kept\n", "", ""}, {"HIDDEN.TXT", "hidden\n", "", ""}});
    const std::size_t kept_local = 30 + 8 + 5;
    const std::size_t hidden_local = 30 + 10 + 7;
    const std::string central = kept.substr(kept_local, 46 + 8);
    std::string zip = both.substr(0, kept_local + hidden_local) + central + "PK\x05\x06" + le16(0) + le16(0) +
                      le16(1) + le16(1) + le32(static_cast<uint32_t>(central.size())) +
                      le32(static_cast<uint32_t>(kept_local + hidden_local)) + le16(0);
    return commented(zip, comment);
}

// One stored member with its sizes in ZIP64 fields; the local header's
// uncompressed size set to `local_size`.
std::string zip64_local_size(uint64_t local_size, const std::string& comment)
{
    kit_test::ZipEntry e;
    e.name = "SIZED.TXT";
    e.data = "sixteen bytes!!\n";
    e.zip64 = true;
    std::string zip = build_zip({e});
    const std::size_t field = 30 + e.name.size() + 4;  // the local ZIP64 field's uncompressed size
    return commented(replace_at(zip, field, le64(local_size)), comment);
}

struct Case {
    const char* name;
    std::string archive;
    bool refused;
};

TEST(KorvanelReaders, CraftedArchivesReadAsBeforeOrRefused)
{
    require_readers();
    const std::string plain = build_zip({{"A.TXT", "alpha\n", "", ""}, {"B.TXT", "beta\n", "", ""}});
    kit_test::ZipEntry described;
    described.name = "D.TXT";
    described.data = kit_test::random_bytes(3000, 4);
    described.descriptor = true;
    kit_test::ZipEntry wide = described;
    wide.name = "W.TXT";
    wide.zip64 = true;
    wide.descriptor_64 = true;
    const std::string descriptors = build_zip({described, wide, {"E.TXT", "e\n", "", ""}});
    kit_test::ZipEntry big;
    big.name = "Z.TXT";
    big.data = kit_test::random_bytes(5000, 5);
    big.zip64 = true;
    const std::string zip64 = build_zip({big}, "", nullptr, true);
    // The local header's name or CRC other than the central header's.
    const std::string renamed = replace_at(plain, 30, "X");
    const std::string recrc = replace_at(plain, 14, le32(0x12345678));
    const Case cases[] = {
        {"EVIL.TXT in the comment, disks 1/1", evil_twin(1, 1), true},
        {"EVIL.TXT in the comment, disks 0/1", evil_twin(0, 1), true},
        {"EVIL.TXT in the comment, disks 1/0", evil_twin(1, 0), true},
        {"EVIL.TXT in the comment, disks FFFF/0", evil_twin(0xFFFF, 0), true},
        {"EVIL.TXT in the comment, disks 0/FFFF", evil_twin(0, 0xFFFF), true},
        {"EVIL.TXT in the comment, disks 2/2", evil_twin(2, 2), true},
        {"EVIL.TXT in the comment, disks 0/0", evil_twin(0, 0), true},
        {"an end record's signature quoted in the comment", commented(plain, "quoting PK\x05\x06 here"), true},
        {"a ZIP64 end record's signature in the comment", commented(plain, "PK\x06\x06" + LONG_COMMENT), true},
        {"a member only the local headers list", hidden_member(""), true},
        {"a member only the local headers list, long comment", hidden_member(LONG_COMMENT), true},
        {"local ZIP64 size other than the central one", zip64_local_size(17, LONG_COMMENT), true},
        {"local name other than the central one", commented(renamed, LONG_COMMENT), true},
        {"local CRC other than the central one", commented(recrc, LONG_COMMENT), true},
        {"local ZIP64 size that agrees", zip64_local_size(16, LONG_COMMENT), false},
        {"long comment", commented(plain, LONG_COMMENT), false},
        {"long comment, data descriptors", commented(descriptors, LONG_COMMENT), false},
        {"long comment, ZIP64 records", commented(zip64, LONG_COMMENT), false},
        {"long comment and bytes after it", commented(plain, LONG_COMMENT) + "trailing bytes", false},
    };
    std::map<std::string, std::string> archives;
    std::map<std::string, const Case*> by_name;
    for (const Case& c : cases) {
        char name[16];
        std::snprintf(name, sizeof name, "X%03zu.ZIP", by_name.size());
        archives[name] = c.archive;
        by_name[name] = &c;
    }
    Outcome o = strip_and_compare(archives);
    for (const auto& [name, c] : by_name)
        EXPECT_EQ(o.said[name], c->refused ? "Invalid ZIP file format\n\n" : "  striping comment\n") << c->name;
}

// ------------------------------------------------ the fuzz target's seeds --

// The variants of one seed: itself, its comment long, end records in its
// comment, and copies with a few bytes changed at random (of the seed, and
// of its long-comment form before the comment).
std::vector<std::string> variants_of(const std::string& seed, std::mt19937& random)
{
    std::vector<std::string> out = {seed};
    const std::size_t end = seed.rfind(END_SIGNATURE);
    const bool ends_in_record = end != std::string::npos && seed.size() >= end + 22;
    std::string long_form = seed;
    if (ends_in_record) {
        long_form = commented(seed, LONG_COMMENT);
        out.push_back(long_form);
        out.push_back(commented(seed, "see " + archive_of_disks("TWIN.TXT", 1, 1)));
        out.push_back(commented(seed, LONG_COMMENT + "PK\x06\x06"));
    }
    for (const std::string* base : {&seed, static_cast<const std::string*>(&long_form)}) {
        const std::size_t span = base == &long_form && ends_in_record ? end + 22 : base->size();
        for (int n = 0; n < 4 && span > 0; ++n) {
            std::string m = *base;
            const int changes = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < changes; ++k)
                m[random() % span] = static_cast<char>(random() % 256);
            out.push_back(m);
        }
    }
    return out;
}

TEST(KorvanelReaders, SeedCorpusVariantsReadAsBeforeOrRefused)
{
    require_readers();
    std::mt19937 random(32);
    std::map<std::string, std::string> archives;
    for (const std::string& seed_name : list_dir(FUZZ_CORPUS_DIR))
        for (const std::string& v : variants_of(read_file(std::string(FUZZ_CORPUS_DIR) + "/" + seed_name), random)) {
            char name[16];
            std::snprintf(name, sizeof name, "C%03zu.ZIP", archives.size());
            archives[name] = v;
        }
    ASSERT_GT(archives.size(), 100u);
    Outcome o = strip_and_compare(archives);
    // The corpus holds archives of both kinds, enough of each to mean something.
    EXPECT_GT(o.stripped, 30u);
    EXPECT_GT(o.refused, 30u);
}

}  // namespace
