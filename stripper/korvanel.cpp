// korvanel's entry: banner, arguments, and the expansion of each file
// file specification into the archives it matches.
#include "batch.h"
#include "dos_host.h"
#include "owned_file.h"
#include "program_info.h"
#include "strip_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A file specification as typed may hold this many characters (DOS's own path
// limit of 80 plus drive and colon).
constexpr std::size_t MAX_SPEC_LEN = 82;
constexpr uint8_t SEARCH_MASK = host::ATTR_READ_ONLY;

void say(const char* format, const std::string& text = std::string())
{
    std::printf(format, text.c_str());
    std::fflush(stdout);
}

// Ends the process: every message reached standard output or the status
// says it did not.
[[noreturn]] void finish(int status)
{
    release_old_archives();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "korvanel: write error: %s\n", std::strerror(errno));
        status = 1;
    }
    std::exit(status);
}

[[noreturn]] void print_usage()
{
    say("\nSyntax: KORVANEL [/B] file_spec1[.ZIP] [file_spec2[.ZIP] ...]\n");
    finish(1);
}

const char HELP[] =
    "Usage: korvanel [/B] FILESPEC...\n"
    "       korvanel --help | --version\n"
    "\n"
    "Delete the archive comment of every ZIP file that a FILESPEC names, in place.\n"
    "A FILESPEC is a DOS file specification (drive, directory, 8.3 name); \"*\" and\n"
    "\"?\" in its last part match by the DOS rule, and \".ZIP\" is added when it has\n"
    "no dot. Quote wildcards so that the shell leaves them alone.\n"
    "\n"
    "  /B         brief: print error messages only (acts on the FILESPECs after it)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when every archive went through, 1 when any failed or a name\n"
    "without wildcards matched nothing.\n";

std::string normalise_spec(const std::string& arg)
{
    std::string spec = host::dos_upper(arg);
    if (spec.find('.') == std::string::npos)
        spec += ".ZIP";
    return spec;
}

bool has_wildcards(const std::string& spec)
{
    return spec.find_first_of("*?") != std::string::npos;
}

// True when the file name given starts from the current drive's current
// directory: no drive letter of another drive, no leading separator.
bool relative_to_working_directory(const std::string& spec)
{
    std::size_t pos = 0;
    if (spec.size() >= 2 && spec[1] == ':') {
        if (spec[0] - 'A' != host::current_drive())
            return false;
        pos = 2;
    }
    return pos >= spec.size() || (spec[pos] != '\\' && spec[pos] != '/');
}

bool is_no_match(int err)
{
    return err == host::DOS_FILE_NOT_FOUND || err == host::DOS_NO_MORE_FILES || err == host::DOS_PATH_NOT_FOUND ||
           err == host::DOS_INVALID_DRIVE;
}

int process_spec(const std::string& spec)
{
    const std::string problem = host::working_directory_problem();
    if (!problem.empty() && relative_to_working_directory(spec)) {
        std::printf("No current directory (%s): %s\n\n", problem.c_str(), spec.c_str());
        std::fflush(stdout);
        return 1;
    }
    host::FoundNames found;
    // The search decides between "nothing matched" and "the directory
    // could not be read".
    int err = host::find_all(spec, SEARCH_MASK, found);
    if (found.found.empty() && !is_no_match(err)) {
        say("Cannot read directory: %s\n\n", spec);
        return 1;
    }
    if (found.found.empty()) {
        if (has_wildcards(spec)) {
            say("No matching files found: %s\n\n", spec);
            return 0;
        }
        say("File not found: %s\n\n", spec);
        return 1;
    }
    // The directory is opened once for all its archives; every one is then
    // reached by its name on the disk, without another lookup.
    int dir_fd = -1;
    if (host::open_directory(host::dos_directory_part(spec), dir_fd) != host::DOS_OK) {
        say("Cannot read directory: %s\n\n", spec);
        return 1;
    }
    int result = STRIP_DONE;
    {
        host::File directory(dir_fd);  // only read: closed on the way out
        result = strip_batch_at(directory.fd(), MatchList(host::dos_directory_part(spec), std::move(found)));
    }
    if (result == STRIP_DISK_FULL)
        finish(1);
    return result == STRIP_DONE ? 0 : 1;
}

int run(int argc, char** argv)
{
    // Answered before the banner; the status is that of the write alone.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        std::exit(host::print_to_stdout("korvanel", HELP));
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        std::exit(host::print_to_stdout("korvanel", host::version_text("korvanel")));
    say("KORVANEL -- Delete comments from ZIP files\n");
    say("Version 1.0 (compiled 3/27/89)\n");
    if (argc < 2)
        print_usage();
    int status = 0;
    bool processed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > MAX_SPEC_LEN)
            print_usage();
        if (host::dos_upper(arg) == "/B") {
            brief_mode = true;
            continue;
        }
        if (process_spec(normalise_spec(arg)) != 0)
            status = 1;
        processed = true;
    }
    // Switches alone name nothing to do: that is a usage error.
    if (!processed)
        print_usage();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each message reaches standard output as it is printed, so that a log
    // shows progress and a killed run keeps what it said.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        finish(run(argc, argv));
    } catch (const std::bad_alloc&) {
        say("Out of memory\n\n");
        finish(1);
    }
}
