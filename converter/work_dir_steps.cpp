// The command lines of a conversion, as the interpreter is given them or
// as they are carried out here in its place, and the steps around WORK_DIR:
// into it and out of it, its emptying, and the copy of the old archive in it.
#include "config.h"
#include "conversion_run.h"
#include "conversion_steps.h"
#include "dos_command.h"
#include "dos_copy.h"
#include "dos_host.h"
#include "interrupt.h"
#include "journal.h"
#include "new_archive.h"
#include "member_proof.h"
#include "messages.h"
#include "owned_file.h"
#include "report.h"
#include "work_dir.h"
#include "worker_set.h"
#include "zip_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace steps {

// A name as written into a command line: one that starts with '-' would be
// taken for an option, so it goes as .\NAME.
std::string as_argument(const std::string& name)
{
    return !name.empty() && name[0] == '-' ? ".\\" + name : name;
}

// Lines the kit's interpreter would have written, written where it would
// have: on standard output, lost when nobody reads them.
void interpreter_says(const std::string& lines)
{
    (void)host::write_block(STDOUT_FILENO, lines.data(), lines.size());
}

host::RunResult run_in_parts(const std::string& program, const std::vector<std::string>& leading,
                             const std::vector<std::string>& files, std::size_t from, std::size_t to);

// The interpreter is already a host path: it is run as it stands, given
// `tail` and then `pattern`, when there is one. A run interrupted meanwhile
// stops once the command has ended. Where the kit's interpreter is carried
// out here, the files the pattern matches go in as many calls as one line
// cannot hold (run_in_parts).
host::RunResult run_command(const std::string& tail, const std::string& pattern)
{
    std::vector<std::string> words = host::split_tail(tail);
    host::RunResult result;
    // A configured command that is the built-in copy itself goes to comspec.
    if (!kit_interpreter || words.size() < 2 || host::dos_upper(words[1]) == "COPY") {
        if (!pattern.empty())
            words.push_back(pattern);
        result = host::run_program(interpreter, words, false);
    } else {
        // "/c PROGRAM WORDS...": what comspec would become, started here.
        std::vector<std::string> args;
        for (std::size_t i = 2; i < words.size(); ++i)
            host::expand_argument(words[i], args);
        std::vector<std::string> files;
        if (!pattern.empty())
            host::expand_argument(pattern, files);
        result = run_in_parts(host::command_program(words[1]), args, files, 0, files.size());
        if (!result.started && result.start_error != host::DOS_OK) {
            // As comspec says it, and ends: with status 1.
            interpreter_says(host::not_started_text(result.start_error) + "\n");
            result.started = true;
            result.status = 1;
        }
    }
    stop_if_interrupted();
    return result;
}

// The files of `files[from, to)` given to `program` after `leading`, in as
// many calls as the host needs: when one line cannot hold them all (the
// host refuses the arguments), each half goes in a call of its own, and so
// on. A packer that adds to the archive it is given packs them all; one
// that would start it anew leaves an archive its proof finds short.
host::RunResult run_in_parts(const std::string& program, const std::vector<std::string>& leading,
                             const std::vector<std::string>& files, std::size_t from, std::size_t to)
{
    std::vector<std::string> args = leading;
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(from),
                files.begin() + static_cast<std::ptrdiff_t>(to));
    host::RunResult result = host::run_program(program, args, true);
    if (result.started || result.start_error != host::DOS_BAD_ENVIRONMENT || to - from < 2)
        return result;
    std::size_t half = from + (to - from) / 2;
    result = run_in_parts(program, leading, files, from, half);
    if (result.started && result.status == 0 && host::interrupt_signal() == 0)
        result = run_in_parts(program, leading, files, half, to);
    return result;
}

// A command that could not be started, or whose status is unknown, failed.
bool failed(const host::RunResult& r)
{
    return !r.started || r.status != 0;
}

void delete_new_archive(Conversion& c)
{
    if (c.packed)
        (void)host::delete_at(run_directory_fd(), c.renamed ? c.new_host : c.pack_host);  // none written is as good
    c.packed = false;
}

// A fault of the run: any new archive goes, the old one stays, the run stops.
[[noreturn]] void stop_run(Conversion& c, const std::string& message)
{
    delete_new_archive(c);
    fatal_error(message);
}

void clear_work_dir(Conversion& c)
{
    if (!work_dir_intact())
        stop_run(c, work_dir_message(c, Message::cannot_enter));
    if (!empty_work_dir())
        stop_run(c, work_dir_message(c, Message::scratch_not_emptied));
}

void check_work_dir(Conversion& c)
{
    if (!work_dir_intact())
        stop_run(c, work_dir_message(c, Message::cannot_enter));
}

void enter_work_dir(Conversion& c)
{
    check_work_dir(c);
    if (host::change_directory(WORK_DIR) != host::DOS_OK || !in_work_dir()) {
        // The run stops either way: going back is the best it can do.
        if (!in_run_directory())
            (void)host::return_to_directory(run_directory_fd());
        stop_run(c, work_dir_message(c, Message::cannot_enter));
    }
}

void leave_work_dir(Conversion& c)
{
    if (host::change_directory("..") != host::DOS_OK || !in_run_directory())
        stop_run(c, work_dir_message(c, Message::cannot_leave));
}

// What the unpacker left must be what packing WORK_DIR's files takes: at least
// one file, and nothing that the host's search does not see (a
// subdirectory, a link, a special file).
bool unpacked_files_repackable()
{
    std::vector<std::string> on_disk;
    if (host::list_names_at(work_dir_fd(), on_disk) != host::DOS_OK || on_disk.empty())
        return false;
    for (const std::string& name : on_disk) {
        host::EntryStatus status;
        if (host::status_at(work_dir_fd(), name, status) != host::DOS_OK || status.kind != host::EntryKind::regular)
            return false;
    }
    return true;
}

// The copy in WORK_DIR, under the DOS name that the interpreter's copy
// gives it, is the old archive byte for byte.
bool copy_is_old_archive(const Conversion& c)
{
    int fd = -1;
    host::FileIdentity identity;
    if (host::open_read_at(work_dir_fd(), c.cur_name, host::Share::compat, fd, identity) != host::DOS_OK)
        return false;
    host::File copy(fd);
    return host::same_contents(c.old_file.fd(), copy.fd());  // only read: its close has nothing to report
}

// Inside WORK_DIR, after unpacking: an archive may hold a member of its own
// name, which the unpacker writes over the copy. Deleting "the copy" would
// then lose that member, so anything under the copy's name that is not the
// copy stops the conversion.
bool copy_replaced(const Conversion& c)
{
    host::EntryStatus status;
    return host::status_at(work_dir_fd(), c.cur_name, status) == host::DOS_OK && !copy_is_old_archive(c);
}

}  // namespace steps
