// comspec: the kit's command interpreter, for COMSPEC to name.
//
//   comspec /c COMMAND ARGS...
//
// "copy SOURCE DEST" is built in; any other command is a program found
// through PATH, which comspec becomes (exec), so that the program's exit
// status, or the signal that ended it, is comspec's own. Messages go to
// standard output; one that cannot be written changes no exit status.
// Nothing is interpreted beyond that (no pipes, redirections or variables), so a file
// name can never change what runs.
#include "dos_command.h"
#include "dos_copy.h"
#include "dos_host.h"
#include "owned_file.h"
#include "replace_in_place.h"
#include "program_info.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

// One binary copy of `from` to `to`, the date and time kept. A partial copy
// is removed.
bool copy_one(const std::string& from, const std::string& to)
{
    int fd = -1;
    if (host::open_read(from, host::Share::compat, fd) != host::DOS_OK) {
        std::printf("File not found - %s\n", from.c_str());
        return false;
    }
    host::File in(fd);
    std::string from_host;
    std::string to_host;
    (void)host::resolve_path(from, from_host);  // it was just opened; an empty path matches nothing
    if (host::resolve_path(to, to_host) == host::DOS_OK && to_host == from_host) {
        std::printf("File cannot be copied onto itself\n");
        return false;
    }
    uint8_t attributes = 0;
    if (host::get_attributes(to, attributes) == host::DOS_OK) {
        // DOS copy overwrites an existing file, unless it is read-only.
        if ((attributes & host::ATTR_READ_ONLY) != 0 || host::delete_file(to) != host::DOS_OK) {
            std::printf("Access denied - %s\n", to.c_str());
            return false;
        }
    }
    host::TemporaryFile out;
    if (out.create(to, host::Share::compat) != host::DOS_OK) {
        std::printf("Cannot create - %s\n", to.c_str());
        return false;
    }
    host::CopyOutcome data = host::copy_data(in.fd(), out.fd(), from);
    if (!data.copied) {
        std::printf("%s\n", data.message.c_str());
        return false;
    }
    (void)in.close();  // only read: nothing to lose
    if (out.close() != host::DOS_OK) {
        std::printf("Insufficient disk space\n");
        return false;
    }
    out.commit();
    timespec mtime{};
    if (host::get_file_time(from, mtime) == host::DOS_OK)
        (void)host::set_file_times(to, mtime, mtime);  // DOS copy keeps the date where it can; the bytes are what counts
    return true;
}

// True for a DOS path below the current directory: no drive, no root, no "..".
bool relative_without_parent(const std::string& dos_path)
{
    if (dos_path.empty() || dos_path[0] == '\\' || dos_path[0] == '/' || (dos_path.size() >= 2 && dos_path[1] == ':'))
        return false;
    std::string component;
    for (char c : dos_path + "\\") {
        if (c != '\\' && c != '/') {
            component += c;
            continue;
        }
        if (component == "..")
            return false;
        component.clear();
    }
    return true;
}

// The destination directory, held open: one below the current directory is
// reached beneath it without passing through a link (a name swapped for a
// link while the copy runs leads nowhere); one named from a root or a drive
// is opened as named.
int open_destination(const std::string& dest, int& dir_fd)
{
    if (relative_without_parent(dest))
        return host::open_directory_beneath(dest, dir_fd);
    return host::open_directory(dest, dir_fd);
}

// One binary copy of `from` into the directory open on `dir_fd`, under
// `name`: the host's copy into a directory, its message shown.
bool copy_into(const std::string& from, int dir_fd, const std::string& dest, const std::string& name)
{
    int fd = -1;
    if (host::open_read(from, host::Share::compat, fd) != host::DOS_OK) {
        std::printf("File not found - %s\n", from.c_str());
        return false;
    }
    host::File in(fd);
    host::CopyOutcome outcome = host::copy_open_file_into(in.fd(), from, dir_fd, name, dest + "\\" + name);
    if (!outcome.copied)
        std::printf("%s\n", outcome.message.c_str());
    return outcome.copied;  // only read: the source's close has nothing to report
}

int builtin_copy(const std::vector<std::string>& args)
{
    if (args.empty()) {
        std::printf("Required parameter missing\n");
        return 1;
    }
    if (args.size() > 2) {
        std::printf("Too many parameters - %s\n", args[2].c_str());
        return 1;
    }
    const std::string& source = args[0];
    std::string dest = args.size() > 1 ? args[1] : std::string(".");
    host::FindState search;
    host::FindResult found;
    std::vector<std::string> sources;
    for (int err = host::find_first(source, host::ATTR_ANY_FILE, search, found); err == host::DOS_OK;
         err = host::find_next(search, found))
        sources.push_back(found.name);
    if (sources.empty()) {
        std::printf("File not found - %s\n", source.c_str());
        std::printf("%s\n", host::files_copied_line(0).c_str());
        return 1;
    }
    uint8_t dest_attributes = 0;
    bool into_directory = host::get_attributes(dest, dest_attributes) == host::DOS_OK &&
                          (dest_attributes & host::ATTR_DIRECTORY) != 0;
    if (!into_directory && sources.size() > 1) {
        std::printf("Cannot copy several files onto one - %s\n", dest.c_str());
        std::printf("%s\n", host::files_copied_line(0).c_str());
        return 1;
    }
    std::string source_dir = host::dos_directory_part(source);
    int copied = 0;
    bool failed = false;
    host::File dest_dir;
    if (into_directory) {
        int fd = -1;
        if (open_destination(dest, fd) != host::DOS_OK) {
            std::printf("Cannot create - %s\n", (dest + "\\" + sources[0]).c_str());
            std::printf("%s\n", host::files_copied_line(0).c_str());
            return 1;
        }
        dest_dir.reset(fd);
    }
    for (const std::string& name : sources) {
        // Inside a directory each copy takes the DOS name the search
        // reports, upper case, so that a command naming it next finds it.
        if (into_directory) {
            if (copy_into(source_dir + name, dest_dir.fd(), dest, name))
                ++copied;
            else
                failed = true;
            continue;
        }
        if (copy_one(source_dir + name, dest))
            ++copied;
        else
            failed = true;
    }
    std::printf("%s\n", host::files_copied_line(copied).c_str());
    return failed ? 1 : 0;
}

// Become the program; returns only when it could not be started.
int run_external(const std::string& command, const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    for (const std::string& a : args)
        host::expand_argument(a, argv);
    // What is buffered would be lost with this process image.
    std::fflush(stdout);
    int err = host::exec_program(host::command_program(command), argv, true);
    std::printf("%s\n", host::not_started_text(err).c_str());
    return 1;
}

const char HELP[] =
    "Usage: comspec /c COMMAND [ARGUMENTS...]\n"
    "       comspec --help | --version\n"
    "\n"
    "Run one command: the built-in \"copy SOURCE [DEST]\", or a program found\n"
    "through PATH, which comspec becomes, so that its exit status is comspec's.\n"
    "Wildcards and DOS names in the arguments become host paths; nothing else\n"
    "is interpreted.\n"
    "\n"
    "  /c, /C     the command line follows\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

int run(const std::vector<std::string>& words)
{
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "--version")) {
        return host::print_to_stdout("comspec",
                                     words[0] == "--help" ? std::string(HELP) : host::version_text("comspec"));
    }
    if (words.empty() || host::dos_upper(words[0]) != "/C") {
        std::fprintf(stderr, "Usage: comspec /c COMMAND [ARGUMENTS...]\n");
        return 1;
    }
    // The words after /c form the command line; a caller that passed it as
    // one argument gets it split at blanks and tabs, as DOS would.
    std::vector<std::string> line;
    for (std::size_t i = 1; i < words.size(); ++i)
        for (const std::string& w : host::split_tail(words[i]))
            line.push_back(w);
    if (line.empty())
        return 0;
    std::vector<std::string> args(line.begin() + 1, line.end());
    return host::dos_upper(line[0]) == "COPY" ? builtin_copy(args) : run_external(line[0], args);
}

}  // namespace

int main(int argc, char** argv)
{
    // An ignored SIGCHLD, inherited across exec, would leave a program that
    // waits for its children without their status. A reader that went away
    // is no failure of the command: a message that cannot be written is
    // lost, the copy still counts. A program comspec becomes gets SIGPIPE
    // back at its default (exec_program).
    host::set_program_signals();
    int status = 1;
    try {
        status = run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        std::printf("Out of memory\n");
    }
    std::fflush(stdout);
    return status;
}
