// The format table against the tree and the documents. Each reader of the
// kit's own is a row of the table with its files and its fuzz target, so a
// reader whose files or fuzz target are missing, or a fuzz target of no
// reader, fails here. README.md and yelk(1) list the formats known by
// extension, and say which reader proves which, in prose of their own; a
// format added to or dropped from the table, or moved to another reader,
// without the documents following fails here too.
#include "format_table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kit_test::file_exists;
using kit_test::list_dir;
using kit_test::read_file;

const std::string SOURCE_DIR = KIT_SOURCE_DIR;

std::vector<std::string> table_extensions()
{
    std::vector<std::string> all;
    for (const KnownFormat& f : format_table())
        all.push_back(f.extension);
    return all;
}

std::set<std::string> extensions_read_by(bool kit)
{
    std::set<std::string> some;
    for (const KnownFormat& f : format_table())
        if (reader_named(f.reader) != nullptr && reader_named(f.reader)->kit_own == kit)
            some.insert(f.extension);
    return some;
}

// The document as running text: roff request lines (".PP", ".B x") end a
// sentence, and every run of white space is one blank.
std::string running_text(const std::string& document)
{
    std::istringstream in(document);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '.')
            line = ".";
        text += line + " ";
    }
    std::string squeezed;
    for (char c : text)
        if (!(std::isspace(static_cast<unsigned char>(c)) && !squeezed.empty() && squeezed.back() == ' '))
            squeezed += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    return squeezed;
}

// The words of `text` that are extensions of the table, as written.
std::set<std::string> extensions_named_in(const std::string& text)
{
    const std::vector<std::string> known = table_extensions();
    std::set<std::string> named;
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) {
            word += text[i];
            continue;
        }
        if (std::find(known.begin(), known.end(), word) != known.end())
            named.insert(word);
        word.clear();
    }
    return named;
}

// The comma-separated list in parentheses after `lead`, each item trimmed.
std::vector<std::string> list_after(const std::string& text, const std::string& lead)
{
    std::size_t at = text.find(lead);
    if (at == std::string::npos)
        return {};
    std::size_t end = text.find(')', at);
    std::string items = text.substr(at + lead.size(), end - at - lead.size());
    std::vector<std::string> list;
    std::istringstream in(items);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        list.push_back(item);
    }
    return list;
}

// The sentence of `text` that ends in `phrase`, from the end of the one before.
std::string sentence_before(const std::string& text, const std::string& phrase)
{
    std::size_t at = text.find(phrase);
    if (at == std::string::npos)
        return std::string();
    std::size_t start = text.rfind(". ", at);
    start = start == std::string::npos ? 0 : start + 2;
    return text.substr(start, at - start);
}

struct Document {
    const char* name;
    std::string path;
};

const Document DOCUMENTS[] = {
    {"README", SOURCE_DIR + "/README.md"},
    {"ManPage", SOURCE_DIR + "/man/yelk.1"},
};

[[maybe_unused]] void PrintTo(const Document& d, std::ostream* out)
{
    *out << d.name;
}

class FormatsInDocument : public testing::TestWithParam<Document> {};

// An archive under one of these extensions that no reader can read is kept,
// not converted unproven: the list in the document is the table's, in its
// order.
TEST_P(FormatsInDocument, ListsExactlyTheFormatsKnownByExtension)
{
    const std::string text = running_text(read_file(GetParam().path));
    ASSERT_FALSE(text.empty()) << GetParam().path;
    const std::vector<std::string> table = table_extensions();
    EXPECT_EQ(list_after(text, "one of the formats above ("), table);
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size()) << "an extension twice";
}

INSTANTIATE_TEST_SUITE_P(FormatTable, FormatsInDocument, testing::ValuesIn(DOCUMENTS),
                         [](const testing::TestParamInfo<Document>& i) { return i.param.name; });

// README's table of what is proven: a row read by the kit's readers names
// exactly the table's formats of those readers, one read by libarchive
// only formats of libarchive.
TEST(FormatTable, ReadmeTableGivesEachFormatItsReader)
{
    const std::string readme = read_file(SOURCE_DIR + "/README.md");
    std::size_t at = readme.find("| Format | Read by |");
    ASSERT_NE(at, std::string::npos);
    std::istringstream rows(readme.substr(at));
    std::set<std::string> by_kit;
    std::set<std::string> by_libarchive;
    for (std::string row; std::getline(rows, row) && !row.empty() && row[0] == '|';) {
        std::size_t second = row.find('|', 1);
        const std::string format = row.substr(1, second - 1);
        const std::string reader = row.substr(second + 1, row.find('|', second + 1) - second - 1);
        if (reader.find("the kit's") != std::string::npos) {
            for (const std::string& e : extensions_named_in(format))
                by_kit.insert(e);
        } else if (reader.find("libarchive") != std::string::npos) {
            for (const std::string& e : extensions_named_in(format))
                by_libarchive.insert(e);
        }
    }
    EXPECT_EQ(by_kit, extensions_read_by(true));
    const std::set<std::string> libarchive = extensions_read_by(false);
    EXPECT_FALSE(by_libarchive.empty());
    for (const std::string& e : by_libarchive)
        EXPECT_EQ(libarchive.count(e), 1u) << e << " is not read by libarchive";
}

// yelk(1) says the same in two sentences.
TEST(FormatTable, ManPageGivesEachFormatItsReader)
{
    const std::string text = running_text(read_file(SOURCE_DIR + "/man/yelk.1"));
    EXPECT_EQ(extensions_named_in(sentence_before(text, "are read by the kit's own header readers")),
              extensions_read_by(true));
    const std::set<std::string> by_libarchive = extensions_named_in(sentence_before(text, "are read with libarchive"));
    const std::set<std::string> libarchive = extensions_read_by(false);
    EXPECT_FALSE(by_libarchive.empty());
    for (const std::string& e : by_libarchive)
        EXPECT_EQ(libarchive.count(e), 1u) << e << " is not read by libarchive";
}

// An extension as a DOS name holds it: any case, blanks that fill it to
// three columns.
TEST(FormatTable, ExtensionsFoundInAnyCaseAndFilledToThreeColumns)
{
    struct Case {
        const char* ext;
        const char* want;  // the reader's name, or nullptr for none
    };
    const Case CASES[] = {
        {"LZH", "lzh"},        {"lha", "lzh"}, {"Arc", "arc"},   {"7Z ", "libarchive"},
        {"gz", "libarchive"},  {"ZOO", "zoo"}, {"EXE", nullptr}, {"", nullptr},
        {"ZI", nullptr},       {"ZIPX", nullptr},
    };
    for (const Case& c : CASES) {
        const ReaderRow* row = proof_reader_for_extension(c.ext);
        EXPECT_EQ(row == nullptr ? "none" : std::string(row->name), c.want == nullptr ? "none" : c.want)
            << '"' << c.ext << '"';
    }
}

// Every format names a reader of the table, which names each reader once,
// and each row holds what its rule asks: a format that named no reader
// would be converted unproven.
TEST(FormatTable, EveryFormatNamesOneReaderOfTheTable)
{
    std::set<std::string> names;
    for (const ReaderRow& row : reader_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
        EXPECT_NE(row.read, nullptr) << row.name;
        EXPECT_EQ(row.members_follow != nullptr, row.after_end == AfterEnd::no_members) << row.name;
    }
    for (const KnownFormat& f : format_table())
        EXPECT_NE(reader_named(f.reader), nullptr) << f.extension << " names the reader " << f.reader;
}

// The stems of the names in `dir` that end in `suffix`.
std::set<std::string> stems_in(const std::string& dir, const std::string& suffix)
{
    std::set<std::string> stems;
    for (const std::string& name : list_dir(dir))
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            stems.insert(name.substr(0, name.size() - suffix.size()));
    return stems;
}

// A reader of the kit's own is its row, its files and its fuzz target with
// seeds to start from, all under the row's name: the build and
// fuzz/run-short.sh take the readers and the fuzz targets from the tree.
// A reader's files or fuzz target without a row is a reader that yelk never
// tries; a row without them is a reader that is never fuzzed.
TEST(ReaderTable, EachReaderOfTheKitHasItsFilesAndItsFuzzTarget)
{
    std::set<std::string> kit;
    for (const ReaderRow& row : reader_table())
        if (row.kit_own)
            kit.insert(row.name);
    ASSERT_FALSE(kit.empty());
    EXPECT_EQ(stems_in(SOURCE_DIR + "/fuzz", "_headers_fuzz.cpp"), kit) << "fuzz targets against the table";
    EXPECT_EQ(stems_in(SOURCE_DIR + "/converter", "_headers.cpp"), kit) << "readers against the table";
    EXPECT_EQ(stems_in(SOURCE_DIR + "/converter", "_headers.h"), kit) << "readers against the table";
    for (const std::string& name : kit) {
        const std::string target = SOURCE_DIR + "/fuzz/" + name + "_headers_fuzz.cpp";
        if (file_exists(target)) {
            EXPECT_NE(read_file(target).find("#include \"" + name + "_headers.h\""), std::string::npos)
                << target << " fuzzes another reader";
        }
        EXPECT_FALSE(list_dir(SOURCE_DIR + "/fuzz/corpus-" + name).empty()) << name << " has no seeds";
    }
}

}  // namespace
