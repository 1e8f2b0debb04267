// yelk's configuration file: one line for the target format, ten for the
// source formats, each a 3-character extension and, from column 4, a command.
//
// A line ends at CR, and an LF directly after it belongs to the line end
// (an LF anywhere else is an ordinary character). A Ctrl-Z ends the text.
//
// A twelfth line "[trees]" opens eleven more in the same layout: the tree
// lines, each for the line of its position above (same extension), with
// the command that line uses for an archive of folders. A configuration
// without them is read as it always was; one read by a reader that knows
// nothing of them converts as a flat one.
#include "config.h"
#include "dos_host.h"
#include "owned_file.h"
#include "report.h"

#include <algorithm>
#include <vector>

#ifndef YELK_SYSTEM_CONFIG_DIR
#error "YELK_SYSTEM_CONFIG_DIR: the system configuration directory, set by the build"
#endif

ConverterConfig converter_config;

namespace {

constexpr int CR = 13;
constexpr int LF = 10;
constexpr int CTRL_Z = 26;
constexpr int END = -1;

// Characters of the open file, one at a time, with one of look-ahead.
struct ConfigReader {
    int fd = -1;
    unsigned char buffer[512] = {};
    std::size_t filled = 0;
    std::size_t pos = 0;
    bool ended = false;

    int peek()
    {
        if (ended)
            return END;
        if (pos == filled) {
            long long got = host::read_block(fd, buffer, sizeof buffer);
            if (got <= 0) {
                ended = true;
                return END;
            }
            filled = static_cast<std::size_t>(got);
            pos = 0;
        }
        if (buffer[pos] == CTRL_Z) {
            ended = true;  // nothing after a Ctrl-Z is read
            return END;
        }
        return buffer[pos];
    }

    void take() { ++pos; }

    // Up to `limit` characters, stopping before a CR or the end of the text.
    std::string field(std::size_t limit)
    {
        std::string text;
        while (text.size() < limit) {
            int c = peek();
            if (c == END || c == CR)
                break;
            text += static_cast<char>(c);
            take();
        }
        return text;
    }

    // Everything up to and including the next CR and one LF directly after it.
    void skip_line()
    {
        for (int c = peek(); c != END; c = peek()) {
            take();
            if (c == CR) {
                if (peek() == LF)
                    take();
                return;
            }
        }
    }

    FormatEntry entry()
    {
        FormatEntry e;
        e.ext = field(EXT_MAX_LEN);
        e.command = field(COMMAND_MAX_LEN);
        skip_line();
        return e;
    }
};

}  // namespace

std::string choose_config_name(int argc, char** argv)
{
    // The parameters are the words of the command tail, separated by any
    // character of code 32 or less.
    std::string tail;
    for (int i = 1; i < argc; ++i)
        tail += std::string(argv[i]) + " ";
    std::string first;
    for (char c : tail) {
        if (static_cast<unsigned char>(c) <= 32) {
            if (!first.empty())
                break;
        } else {
            first += c;
        }
    }
    std::string name = first.empty() ? std::string("Yelk.Cfg") : first + ".cfg";
    return name.substr(0, NAME_MAX_LEN);
}

namespace {

bool has_drive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

bool is_rooted(const std::string& path)
{
    std::string rest = has_drive(path) ? path.substr(2) : path;
    return !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
}

// The DOS path to search: the name in the YELK directory (when that is a
// directory), else as given. A name with a drive or from the root stands
// for itself.
std::string config_pattern(const std::string& name, bool& yelk_set)
{
    std::string dir;
    yelk_set = host::get_environment("YELK", dir) && !dir.empty();
    if (!yelk_set || has_drive(name) || is_rooted(name))
        return name;
    uint8_t attributes = 0;
    bool bare_drive = dir.size() == 2 && dir[1] == ':';
    if (!bare_drive && (host::get_attributes(dir, attributes) != host::DOS_OK || (attributes & host::ATTR_DIRECTORY) == 0))
        return name;
    char last = dir.back();
    return last == '\\' || last == '/' || last == ':' ? dir + name : dir + "\\" + name;
}

// Longest a line of the mark is read to: the mark and blanks after it.
constexpr std::size_t MARK_LINE_LEN = 80;

std::string upper_trimmed(const std::string& text)
{
    std::size_t end = text.find_last_not_of(' ');
    return host::dos_upper(end == std::string::npos ? std::string() : text.substr(0, end + 1));
}

// Tree line `line` of the file for `entry`, the line twelve above it: one
// of no extension and no command stands for none; any other must name the
// same extension, or it is another line's and the two tables do not line up.
void take_tree_line(FormatEntry& entry, const FormatEntry& tree, int line, const std::string& shown)
{
    if (upper_trimmed(tree.ext).empty() && upper_trimmed(tree.command).empty())
        return;
    if (upper_trimmed(tree.ext) != upper_trimmed(entry.ext))
        fatal_error("Fatal Error : " + shown + " line " + std::to_string(line) + " names " + tree.ext +
                    ", not " + entry.ext + " as its line " + std::to_string(line - 1 - SOURCE_COUNT - 1) +
                    ", program halted!");
    entry.tree_command = upper_trimmed(tree.command).empty() ? std::string() : tree.command;
}

void read_entries(int fd, const std::string& shown)
{
    ConfigReader reader;
    reader.fd = fd;
    converter_config.target = reader.entry();
    for (FormatEntry& source : converter_config.sources)
        source = reader.entry();
    std::string mark = reader.field(MARK_LINE_LEN);
    reader.skip_line();
    if (upper_trimmed(mark) != host::dos_upper(TREE_LINES_MARK))
        return;
    int line = 1 + SOURCE_COUNT + 1;
    take_tree_line(converter_config.target, reader.entry(), ++line, shown);
    for (FormatEntry& source : converter_config.sources)
        take_tree_line(source, reader.entry(), ++line, shown);
}

}  // namespace

// A configuration names the commands the run executes.
std::string distrust_of(int fd)
{
    host::FileOwnership owner;
    if (host::ownership_of_open(fd, owner) != host::DOS_OK)
        return "cannot be examined";
    if (owner.owner != 0 && !owner.owned_by_process)
        return "owned by another user";
    if (owner.group_writable)
        return "writable by its group";
    if (owner.other_writable)
        return "writable by others";
    return std::string();
}

namespace {

// The file open on `fd`, shown as `shown`, read when it is trusted.
void read_trusted(int fd, const std::string& shown)
{
    std::string why = distrust_of(fd);
    if (!why.empty())
        fatal_error("Fatal Error : " + shown + " is not trusted (" + why + "), program halted!");
    read_entries(fd, shown);
}

// The system configuration directory's file that `name` stands for, found
// as every name of the DOS view is: exactly, else the first in byte order of
// those that differ from it only in case (the package installs Download.cfg,
// and `yelk download` asks for download.cfg).
std::string system_config_path(const std::string& name)
{
    const std::string dir = YELK_SYSTEM_CONFIG_DIR;
    std::string path = dir + "/" + name;
    int fd = -1;
    if (host::open_read_host(dir, fd) != host::DOS_OK)
        return path;
    host::File listed(fd);
    std::vector<std::string> names;
    if (host::list_names_at(listed.fd(), names) != host::DOS_OK)
        return path;
    std::sort(names.begin(), names.end());
    if (std::find(names.begin(), names.end(), name) != names.end())
        return path;
    for (const std::string& candidate : names)
        if (host::dos_upper(candidate) == host::dos_upper(name))
            return dir + "/" + candidate;
    return path;
}

}  // namespace

std::string read_config(const std::string& name)
{
    // The file is searched for and read where it is, through its path: the
    // run never leaves the directory it was started in.
    bool yelk_set = false;
    std::string pattern = config_pattern(name, yelk_set);
    host::FindState search;
    host::FindResult found;
    int fd = -1;
    if (host::find_first(pattern, host::ATTR_ANY_FILE, search, found) == host::DOS_OK) {
        std::string path = host::dos_directory_part(pattern) + found.host_name;
        if (host::open_read(path, host::Share::compat, fd) == host::DOS_OK) {
            host::File file(fd);
            read_trusted(file.fd(), path);
        }
        return host::dos_directory_part(pattern).empty() ? "./" + found.host_name : path;
    }
    // Without YELK, a name of no directory is also looked for in the
    // system configuration directory (where the package installs one).
    if (!yelk_set && host::dos_directory_part(name).empty()) {
        std::string system_path = system_config_path(name);
        if (host::open_read_host(system_path, fd) == host::DOS_OK) {
            host::File file(fd);
            read_trusted(file.fd(), system_path);
            return std::string();
        }
    }
    fatal_error("Fatal Error : " + name + " not found");
}
