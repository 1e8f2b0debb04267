// yelk's table of messages against the documents that list them: README.md's
// table of messages and yelk(1)'s DIAGNOSTICS each hold every row of the
// table once, and no message that the table lacks.
//
// How a documented message is matched to a row: it is the row's pattern
// with each %PLACEHOLDER% replaced by one word without blanks (OLD.TAR,
// OLD.ZIP, Yelk.Cfg, `...`, an italic *name*), or, where the placeholder
// stands between parentheses, by any text without one ("(writable by its
// group)"). Everything else, blanks and punctuation too, is the pattern's
// own text, from the first character to the last; a line end in the
// document is a blank.
#include "messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kit_test::read_file;

// The pattern as a regular expression of the rule above.
std::regex documented_form(const std::string& pattern)
{
    static const std::string SPECIAL = "^$\\.*+?()[]{}|/";
    std::string re;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::size_t close = pattern[i] == '%' ? pattern.find('%', i + 1) : std::string::npos;
        if (close != std::string::npos) {
            const bool in_parentheses = i > 0 && pattern[i - 1] == '(' && pattern.compare(close + 1, 1, ")") == 0;
            re += in_parentheses ? "[^()]+" : "[^ ]+";
            i = close;
        } else {
            if (SPECIAL.find(pattern[i]) != std::string::npos)
                re += '\\';
            re += pattern[i];
        }
    }
    return std::regex(re);
}

// The rows whose pattern `message` matches, by name.
std::vector<std::string> rows_matched(const std::string& message)
{
    std::vector<std::string> rows;
    for (const MessageRow& row : message_table())
        if (std::regex_match(message, documented_form(row.pattern)))
            rows.push_back(row.name);
    return rows;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// A roff request's arguments: quoted ("" a quote inside) or bare.
std::vector<std::string> arguments(const std::string& request_line)
{
    std::vector<std::string> args;
    for (std::size_t i = request_line.find(' '); i < request_line.size();) {
        if (request_line[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (request_line[i] == '"') {
            for (++i; i < request_line.size(); ++i) {
                if (request_line[i] != '"')
                    arg += request_line[i];
                else if (request_line.compare(i, 2, "\"\"") == 0)
                    arg += request_line[i++];
                else
                    break;
            }
            ++i;
        } else {
            std::size_t end = std::min(request_line.find(' ', i), request_line.size());
            arg = request_line.substr(i, end - i);
            i = end;
        }
        args.push_back(arg);
    }
    return args;
}

// Text of a page with the escapes a message may hold undone.
std::string unescaped(const std::string& text)
{
    static const std::vector<std::pair<std::string, std::string>> ESCAPES = {
        {"-", "-"}, {"e", "\\"}, {"(aq", "'"}, {"fB", ""}, {"fI", ""}, {"fR", ""}, {"fP", ""}, {"&", ""}, {" ", " "},
    };
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto escape = std::find_if(ESCAPES.begin(), ESCAPES.end(), [&](const auto& e) {
            return text[i] == '\\' && text.compare(i + 1, e.first.size(), e.first) == 0;
        });
        if (escape == ESCAPES.end()) {
            plain += text[i];
        } else {
            plain += escape->second;
            i += escape->first.size();
        }
    }
    return plain;
}

// A font request as it prints: its arguments run together where it
// alternates fonts (.BI, .BR, ...), one blank apart for .B and .I.
std::string rendered(const std::string& request_line)
{
    const bool alternating = request_line.find(' ') == 3;
    std::string text;
    for (const std::string& arg : arguments(request_line))
        text += (alternating || text.empty() ? "" : " ") + arg;
    return unescaped(text);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// README's table of messages: the code span that opens each row's first cell.
std::vector<std::string> readme_list(const std::string& readme)
{
    std::vector<std::string> messages;
    bool in_table = false;
    for (const std::string& line : lines_of(readme)) {
        if (line.rfind("| Message | What to do |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        if (line.rfind("| `", 0) != 0)
            break;
        messages.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    return messages;
}

// yelk(1)'s DIAGNOSTICS: the heading of each .TP entry.
std::vector<std::string> man_page_list(const std::string& page)
{
    std::vector<std::string> messages;
    bool in_section = false;
    bool heading_next = false;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind(".SH", 0) == 0) {
            in_section = line == ".SH DIAGNOSTICS";
        } else if (in_section && line == ".TP") {
            heading_next = true;
        } else if (heading_next) {
            messages.push_back(rendered(line));
            heading_next = false;
        }
    }
    return messages;
}

bool quotes_an_error(const std::string& text)
{
    return text.rfind("Error", 0) == 0 || text.rfind("Fatal Error", 0) == 0;
}

// Every error message the document quotes anywhere: README's code spans,
// yelk(1)'s bold words and the headings of its lists.
std::vector<std::string> readme_quotes(const std::string& readme)
{
    std::vector<std::string> quotes;
    for (std::size_t open = readme.find('`'); open != std::string::npos; open = readme.find('`', open + 1)) {
        std::size_t close = readme.find('`', open + 1);
        if (close == std::string::npos)
            break;
        std::string span = readme.substr(open + 1, close - open - 1);
        std::replace(span.begin(), span.end(), '\n', ' ');
        if (quotes_an_error(span))
            quotes.push_back(span);
        open = close;
    }
    return quotes;
}

std::vector<std::string> man_page_quotes(const std::string& page)
{
    std::vector<std::string> quotes;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind(".B \"", 0) != 0 && line.rfind(".BR \"", 0) != 0 && line.rfind(".BI \"", 0) != 0)
            continue;
        // Of .BR the bold part alone: what follows it is punctuation.
        std::string text = line.rfind(".BR", 0) == 0 ? unescaped(arguments(line).front()) : rendered(line);
        if (quotes_an_error(text))
            quotes.push_back(text);
    }
    return quotes;
}

struct Document {
    const char* name;
    std::string path;
    std::vector<std::string> (*list)(const std::string&);
    std::vector<std::string> (*quotes)(const std::string&);
};

const Document DOCUMENTS[] = {
    {"README", std::string(KIT_SOURCE_DIR) + "/README.md", readme_list, readme_quotes},
    {"ManPage", std::string(KIT_SOURCE_DIR) + "/man/yelk.1", man_page_list, man_page_quotes},
};

[[maybe_unused]] void PrintTo(const Document& d, std::ostream* out)
{
    *out << d.name;
}

class MessagesInDocument : public testing::TestWithParam<Document> {};

// Each row of the table is documented once, and each documented message
// is one row's.
TEST_P(MessagesInDocument, ListsEveryMessageOnce)
{
    const std::vector<std::string> listed = GetParam().list(read_file(GetParam().path));
    for (const MessageRow& row : message_table()) {
        std::vector<std::string> entries;
        for (const std::string& message : listed)
            if (std::regex_match(message, documented_form(row.pattern)))
                entries.push_back(message);
        if (entries.size() != 1)
            ADD_FAILURE() << row.name << " (" << row.pattern << ") is listed "
                          << (entries.empty() ? "nowhere" : "as " + joined(entries));
    }
    for (const std::string& message : listed) {
        const std::vector<std::string> rows = rows_matched(message);
        if (rows.size() != 1)
            ADD_FAILURE() << '"' << message << "\" is "
                          << (rows.empty() ? "no message of the table" : "each of " + joined(rows));
    }
}

// An error message quoted anywhere in the document, in passing too, is one
// that yelk shows.
TEST_P(MessagesInDocument, QuotesOnlyMessagesOfTheTable)
{
    const std::vector<std::string> quoted = GetParam().quotes(read_file(GetParam().path));
    EXPECT_FALSE(quoted.empty());
    for (const std::string& message : quoted)
        EXPECT_FALSE(rows_matched(message).empty()) << '"' << message << "\" is no message of the table";
}

INSTANTIATE_TEST_SUITE_P(MessageTable, MessagesInDocument, testing::ValuesIn(DOCUMENTS),
                         [](const testing::TestParamInfo<Document>& i) { return i.param.name; });

// The texts that scripts and users know, byte for byte, and the one rule
// of the filling beyond placeholders: a reason in parentheses that is not
// there goes with them.
TEST(MessageTable, FillsTheTextsAsShown)
{
    struct Case {
        Message id;
        MessageParts parts;
        const char* message;
        const char* reason;
    };
    const MessageParts archive = {{"OLD", "B.TAR"}, {"NEW", "B.ZIP"}};
    const MessageParts proof = {{"OLD", "B.TAR"}, {"NEW", "B.ZIP"}, {"WHY", "dates not kept"}};
    const Case CASES[] = {
        {Message::name_taken, archive, "B.ZIP already exists! B.TAR retained.", "B.ZIP already exists"},
        {Message::new_not_found, archive, "Error: B.ZIP not found, B.TAR retained", ""},
        {Message::no_disk_space, {}, "Error : Insufficient disk space.", ""},
        {Message::not_empty, {{"NAME", "WORK_DIR"}}, "WORK_DIR not empty, program halted!", ""},
        {Message::not_unpacked_whole, proof, "Error: B.TAR was not unpacked whole (dates not kept), B.TAR retained",
         "not unpacked whole (dates not kept)"},
        {Message::cannot_be_proven, archive, "Error: B.TAR cannot be proven, B.TAR retained", "cannot be proven"},
        {Message::not_all_held, archive, "Error: B.ZIP does not hold all of B.TAR, B.TAR retained",
         "the new archive does not hold all of it"},
        // A part's own text is not filled again.
        {Message::bad_jobs, {{"VALUE", "%OLD%"}},
         "Fatal Error : YELK_JOBS must be a whole number from 1, not \"%OLD%\", program halted!", ""},
        {Message::tree_line_of_another,
         {{"NAME", "Yelk.Cfg"}, {"LINE", "14"}, {"EXT", "TAR"}, {"ITS_EXT", "ARC"}, {"ITS_LINE", "2"}},
         "Fatal Error : Yelk.Cfg line 14 names TAR, not ARC as its line 2, program halted!", ""},
    };
    for (const Case& c : CASES) {
        EXPECT_EQ(message_text(c.id, c.parts), c.message);
        EXPECT_EQ(reason_text(c.id, c.parts), c.reason) << c.message;
    }
}

}  // namespace
