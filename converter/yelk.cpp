// yelk's entry: the options answered, then the start-up of a run (the
// command interpreter found, the configuration read, the run directory
// locked, WORK_DIR prepared), the conversion run itself, and the summary.
#include "config.h"
#include "conversion_run.h"
#include "dos_host.h"
#include "journal.h"
#include "messages.h"
#include "owned_file.h"
#include "program_info.h"
#include "report.h"
#include "run_stop.h"
#include "work_dir.h"
#include "worker_set.h"

#include <new>
#include <string>
#include <vector>

namespace {

// --help and --version, as a program's only argument: standard output, exit
// 0, or 1 when it cannot be written. -1 for any other command line.
int answered_option(int argc, char** argv)
{
    if (argc != 2)
        return -1;
    std::string arg = argv[1];
    if (arg == "--version")
        return host::print_to_stdout("yelk", host::version_text("yelk"));
    if (arg != "--help")
        return -1;
    return host::print_to_stdout(
        "yelk",
        "Usage: yelk [-n] [-k] [-C DIR] [SET]\n"
        "       yelk --help | --version\n"
        "\n"
        "Converts every archive of the formats that the configuration names, in\n"
        "the current directory, into its target format, through the external\n"
        "archivers it configures. The configuration is Yelk.Cfg, or SET.cfg, in\n"
        "the directory that YELK names, else the current directory, else\n"
        YELK_SYSTEM_CONFIG_DIR " (whose sets are Yelk, Download and Lzh).\n"
        "\n"
        "  -n, --dry-run        list what the run would do with each archive and\n"
        "                       change nothing\n"
        "  -k, --keep-going     keep an archive whose new name is taken and go on,\n"
        "                       rather than stop the run\n"
        "  -C, --directory=DIR  convert the archives in DIR\n"
        "  --                   the next word is the SET, even if it begins with -\n"
        "\n"
        "Environment: YELK (the configuration's directory), COMSPEC (the command\n"
        "interpreter; the kit's own comspec when unset), YELK_JOBS (how many\n"
        "archives to convert at once; the processors available when unset, 1 for\n"
        "one at a time).\n"
        "\n"
        "  --help     show this help and exit\n"
        "  --version  show the version and exit\n"
        "\n"
        "Exit status: 0 when every archive found was converted, 3 when the run\n"
        "went through but kept archives it could not convert, 1 when a fault or\n"
        "a guard stopped the run.\n");
}

#ifndef KIT_INSTALLED_COMSPEC
#error "KIT_INSTALLED_COMSPEC, KIT_COMSPEC_FROM_BINDIR: where comspec is installed, set by the build"
#endif

// Where the kit's comspec is when COMSPEC does not name one: installed, in
// the kit's libexec directory, found from the program's own directory
// (bin) and else by its full path; in the build tree the programs live in
// sibling directories (converter/, interpreter/), and the build tree's
// comes before any installed one.
const std::vector<std::string> COMSPEC_PLACES = {KIT_COMSPEC_FROM_BINDIR, "../interpreter/comspec",
                                                 KIT_INSTALLED_COMSPEC};

// How many archives to convert at once: YELK_JOBS, a whole number from 1,
// else (unset or empty) the processors this process may run on; never more
// than MAX_JOBS.
// A value that is no such number stops the run before anything is touched.
int jobs_setting()
{
    std::string value;
    if (host::get_environment("YELK_JOBS", value) && !value.empty()) {
        std::size_t lead = value.find_first_not_of('0');
        bool digits = value.find_first_not_of("0123456789") == std::string::npos && lead != std::string::npos;
        int jobs = !digits ? 0 : value.size() - lead > 6 ? MAX_JOBS : std::stoi(value.substr(lead));
        if (jobs < 1)
            fatal_error(message_text(Message::bad_jobs, {{"VALUE", value}}));
        return jobs < MAX_JOBS ? jobs : MAX_JOBS;
    }
    int available = host::processors_available();
    return available < MAX_JOBS ? available : MAX_JOBS;
}

// What one more archive in flight holds open in this process: its slot's
// three directories, its worker's channel, the old archive and the two
// memory files of its output, and one to spare for its finish. And what
// the run keeps free beside them: the closes waiting in the background
// (at most 16), the records' drafts, listings and looks at files.
constexpr int DESCRIPTORS_PER_JOB = 8;
constexpr int DESCRIPTORS_KEPT_FREE = 32;

// `jobs` fitted to the descriptors this process may still open, so that a
// run at once never fails for want of one where one at a time would not.
int fitted_to_descriptors(int jobs)
{
    int room = host::descriptor_room();
    int most = (room - DESCRIPTORS_KEPT_FREE) / DESCRIPTORS_PER_JOB;
    return jobs <= 1 || most <= 1 ? 1 : jobs < most ? jobs : most;
}

// The command interpreter, as an absolute host path.
std::string find_interpreter()
{
    std::string named;
    bool set = host::get_environment("COMSPEC", named) && !named.empty();
    std::string interpreter;
    if (host::command_interpreter(COMSPEC_PLACES, interpreter) == host::DOS_OK)
        return interpreter;
    if (set)
        fatal_error(message_text(Message::comspec_unrunnable, {{"NAME", named}}));
    fatal_error(message_text(Message::no_comspec, {}));
}

// True when `interpreter` is the kit's own comspec, which COMSPEC may name
// or leave to the default places, or a copy of it byte for byte: what it
// would do is known either way.
bool is_kit_interpreter(const std::string& interpreter)
{
    std::string kit;
    return host::interpreter_in_places(COMSPEC_PLACES, kit) == host::DOS_OK && host::same_host_contents(interpreter, kit);
}

// The command line: options first, as make and tar take theirs, then the
// configuration set as it always was.
struct CommandLine {
    bool dry_run = false;
    bool keep_going = false;
    std::string directory;           // -C: empty for the current one
    std::vector<std::string> words;  // the set, and whatever follows it
    std::string problem;             // why the command line cannot be used
};

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    int i = 1;
    auto directory_from = [&](const std::string& value) {
        if (value.empty())
            line.problem = "-C needs a directory";
        line.directory = value;
    };
    for (; i < argc && line.problem.empty(); ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        if (arg == "--dry-run") {
            line.dry_run = true;
        } else if (arg == "--keep-going") {
            line.keep_going = true;
        } else if (arg.rfind("--directory=", 0) == 0) {
            directory_from(arg.substr(std::string("--directory=").size()));
        } else if (arg == "--directory") {
            directory_from(i + 1 < argc ? argv[++i] : "");
        } else if (arg[1] == '-') {
            line.problem = "unknown option " + arg;
        } else {
            for (std::size_t k = 1; k < arg.size() && line.problem.empty(); ++k) {
                if (arg[k] == 'n') {
                    line.dry_run = true;
                } else if (arg[k] == 'k') {
                    line.keep_going = true;
                } else if (arg[k] == 'C') {
                    directory_from(k + 1 < arg.size() ? arg.substr(k + 1) : i + 1 < argc ? argv[++i] : "");
                    break;
                } else {
                    line.problem = "unknown option -" + std::string(1, arg[k]);
                }
            }
        }
    }
    for (; i < argc; ++i)
        line.words.push_back(argv[i]);
    return line;
}

// yelk -n: the configuration read and the directory looked at, nothing
// locked, made or settled; the plan on standard output.
int show_plan(const std::vector<std::string>& words)
{
    std::vector<char*> args = {const_cast<char*>("yelk")};
    for (const std::string& w : words)
        args.push_back(const_cast<char*>(w.c_str()));
    std::string config = read_config(choose_config_name(static_cast<int>(args.size()), args.data()));
    int err = look_at_run_directory();
    if (err != host::DOS_OK)
        fatal_error(message_text(Message::directory_unreadable, {{"WHY", host::dos_error_text(err)}}));
    return host::print_to_stdout("yelk", (config.empty() ? std::string() : "Configuration: " + config + "\n") +
                                             planned_conversions());
}

int run_yelk(int argc, char** argv)
{
    int answered = answered_option(argc, argv);
    if (answered >= 0)
        return answered;
    CommandLine line = parse_command_line(argc, argv);
    if (!line.problem.empty())
        return host::complain_of_command_line("yelk", line.problem);
    if (!line.directory.empty()) {
        int entered = host::enter_host_directory(line.directory);
        if (entered != host::DOS_OK)
            return host::complain_of_command_line("yelk", "cannot enter " + line.directory + " (" +
                                                             host::dos_error_text(entered) + ")");
    }
    keep_going = line.keep_going;
    std::vector<char*> words = {argv[0]};
    for (std::string& w : line.words)
        words.push_back(&w[0]);
    words.push_back(nullptr);
    argc = static_cast<int>(words.size()) - 1;
    argv = words.data();
    // A console that cannot be written is no reason to stop half way; the
    // children get the default back (run_program). A SIGCHLD ignored by
    // the parent would take every command's status away.
    host::set_program_signals();
    // SIGINT, SIGTERM and SIGHUP undo the archive in hand before yelk ends
    // by them (interrupt.h).
    host::catch_interrupts();
    host::watch_kept_listings();
    run_totals = RunTotals{};
    run_jobs = jobs_setting();
    // A run that cannot name where it is would convert nothing it can name;
    // it stops before anything is looked up or made.
    std::string problem = host::working_directory_problem();
    if (!problem.empty())
        fatal_error(message_text(Message::no_current_directory, {{"WHY", problem}}));
    if (line.dry_run)
        return show_plan(line.words);
    std::string interpreter = find_interpreter();
    // A configuration other than the system's names the commands this run
    // executes: the screen says which, before anything runs.
    std::string config = read_config(choose_config_name(argc, argv));
    if (!config.empty()) {
        host::console_set_color(COLOR_YELLOW);
        host::console_write("Configuration: " + config);
        host::console_line_end();
    }
    int locked = lock_run_directory();
    if (locked == host::DOS_SHARING_VIOLATION)
        fatal_error(message_text(Message::directory_locked, {}));
    if (locked != host::DOS_OK)
        fatal_error(message_text(Message::directory_unlockable, {{"WHY", host::dos_error_text(locked)}}));
    journal_recover();
    recover_slots();
    if (!prepare_work_dir())
        fatal_error(message_text(Message::not_empty, {{"NAME", WORK_DIR}}));
    if (!prepare_pack_dir())
        fatal_error(message_text(Message::not_empty, {{"NAME", PACK_DIR_ON_DISK}}));
    run_jobs = fitted_to_descriptors(run_jobs);
    convert_directory(interpreter, is_kit_interpreter(interpreter));
    return end_run();
}

}  // namespace

// Every stop of the run, from wherever it is decided, ends here.
int main(int argc, char** argv)
{
    try {
        return run_yelk(argc, argv);
    } catch (const RunStop& stop) {
        end_stopped_run(stop);
    } catch (const std::bad_alloc&) {
        RunStop stop;
        stop.message = message_text(Message::out_of_memory, {});
        end_stopped_run(stop);
    }
}
