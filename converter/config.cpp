// yelk's configuration file: one line for the target format, ten for the
// source formats, each a 3-character extension and, from column 4, a command.
//
// A line ends at CR, and an LF directly after it belongs to the line end
// (an LF anywhere else is an ordinary character). A Ctrl-Z ends the text.
#include "dos_host.h"
#include "yelk.h"

ConverterConfig converter_config;

namespace {

constexpr uint8_t SEARCH_MASK = host::ATTR_READ_ONLY | host::ATTR_HIDDEN | host::ATTR_SYSTEM | host::ATTR_ARCHIVE;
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

void read_config(const std::string& name)
{
    const std::string start = host::current_directory();
    std::string dir;
    if (host::get_environment("YELK", dir) && !dir.empty() && host::change_directory(dir) != host::DOS_OK)
        host::change_directory(start);
    host::FindState search;
    host::FindResult found;
    if (host::find_first(name, SEARCH_MASK, search, found) != host::DOS_OK) {
        // Back where the run started, so that the summary's clean-up of
        // WORK_DIR stays in the directory it belongs to.
        host::change_directory(start);
        fatal_error("Fatal Error : " + name + " not found");
    }
    int fd = -1;
    if (host::open_read(found.name, host::Share::compat, fd) == host::DOS_OK) {
        ConfigReader reader;
        reader.fd = fd;
        converter_config.target = reader.entry();
        for (FormatEntry& source : converter_config.sources)
            source = reader.entry();
        host::close_file(fd);
    }
    host::change_directory(start);
}
