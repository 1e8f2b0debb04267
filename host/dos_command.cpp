#include "dos_command.h"

#include "dos_host.h"

namespace host {

namespace {

bool has_wildcard(const std::string& word)
{
    return word.find_first_of("*?") != std::string::npos;
}

// The directory part of a DOS path in host form, each component as it is on
// the disk (WORK_DIR may be Work_Dir there): relative when it was written
// relative, else the host's absolute path.
std::string host_directory_part(const std::string& word)
{
    std::string written = dos_directory_part(word);
    if (written.empty())
        return written;
    std::string host_path;
    bool absolute = written[0] == '\\' || written[0] == '/' || (written.size() >= 2 && written[1] == ':');
    if (absolute) {
        if (resolve_path(written, host_path) != DOS_OK)
            return written;
        return host_path.back() == '/' ? host_path : host_path + "/";
    }
    std::string out;
    std::string walked;
    std::string component;
    for (char c : written) {
        if (c != '\\' && c != '/') {
            component += c;
            continue;
        }
        walked += component;
        if (component != "." && component != ".." && resolve_path(walked, host_path) == DOS_OK)
            component = host_path.substr(host_path.find_last_of('/') + 1);
        out += component + "/";
        walked += "/";
        component.clear();
    }
    return out;
}

// An argument that names an existing file or directory, by its DOS name in
// any case, becomes that file's host path: the directory part as written
// relative or absolute, then the name as it is on the disk. A word starting
// with '-' is an option, never a name (a name that starts so is written
// ".\-NAME"), so a file called "-JQMM" cannot turn an option into another.
std::string resolve_argument(const std::string& word, const std::string& converted)
{
    std::string last = word.substr(dos_directory_part(word).size());
    if (word[0] == '-' || last.empty() || last == "." || last == "..")
        return converted;
    std::string host_path;
    EntryStatus status;
    if (resolve_path(word, host_path) != DOS_OK || get_status(word, status) != DOS_OK ||
        !(status.kind == EntryKind::regular || status.kind == EntryKind::directory))
        return converted;
    return host_directory_part(word) + host_path.substr(host_path.find_last_of('/') + 1);
}

}  // namespace

void expand_argument(const std::string& word, std::vector<std::string>& out)
{
    std::string converted = word;
    for (char& c : converted)
        if (c == '\\')
            c = '/';
    if (!has_wildcard(word)) {
        out.push_back(resolve_argument(word, converted));
        return;
    }
    std::string dir = host_directory_part(word);
    FindState search;
    FindResult found;
    std::size_t before = out.size();
    for (int err = find_first(word, ATTR_ANY_FILE, search, found); err == DOS_OK;
         err = find_next(search, found))
        out.push_back(dir + found.host_name);
    if (out.size() == before)
        out.push_back(converted);
}

std::string command_program(const std::string& command)
{
    std::string program = command;
    for (char& c : program)
        if (c == '\\')
            c = '/';
    return program;
}

std::string not_started_text(int start_error)
{
    if (start_error == DOS_BAD_ENVIRONMENT)
        return "Argument list too long";
    if (start_error == DOS_OUT_OF_MEMORY)
        return "Out of memory";
    return "Bad command or file name";
}

}  // namespace host
