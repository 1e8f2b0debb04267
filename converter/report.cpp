// yelk's report at the end of a run, and its one way to stop early.
#include "dos_host.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>

// Prints the run's closing summary and error messages from state kept in globals: other code fills
// the totals and the retained list, and print_summary reads them. A fatal stop goes through the
// same summary and then exits, except in a worker, where the worker_stop hook takes the message
// first.
RunTotals run_totals;
std::vector<RetainedArchive> retained_archives;

namespace {

constexpr int KBYTE_FIELD_WIDTH = 5;

void write_line(const std::string& text)
{
    host::console_write(text);
    host::console_line_end();
}

// A byte count in Kbytes of 1000 bytes, three decimals, right-aligned in a
// field of five: the digits of the count with a point three places from the
// right, so no rounding can creep in.
std::string kbytes(int64_t bytes)
{
    // Needs a count of zero or more, since a negative one would put a sign in both parts. 45 gives
    // "0.045" and 1234567 gives "1234.567", wider than the field but not cut.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld.%03lld", static_cast<long long>(bytes / 1000),
                  static_cast<long long>(bytes % 1000));
    char field[40];
    std::snprintf(field, sizeof field, "%*s", KBYTE_FIELD_WIDTH, digits);
    return field;
}

}  // namespace

void print_summary(int untried)
{
    host::console_status("");  // the run's progress, shown no longer
    const RunTotals& t = run_totals;
    if (!retained_archives.empty() || untried > 0) {
        host::console_set_color(COLOR_RED);
        host::console_line_end();
        for (const RetainedArchive& r : retained_archives) {
            bool alias = !r.host_name.empty() && host::dos_upper(r.host_name) != host::dos_upper(r.name);
            write_line("  " + r.name + (alias ? " (" + r.host_name + ")" : std::string()) + " retained: " + r.reason);
        }
        if (untried > 0)
            write_line("  " + std::to_string(untried) + " archive(s) not tried");
    }
    host::console_set_color(COLOR_YELLOW);
    host::console_line_end();
    std::string count = std::to_string(t.converted_count);
    if (t.new_bytes > t.old_bytes) {
        write_line("  yelk converted " + count + " file(s), taking up");
        write_line("   " + kbytes(t.new_bytes - t.old_bytes) + " extra Kbytes of disk space.");
    } else {
        write_line("  yelk converted " + count + " file(s), saving you ");
        write_line("    " + kbytes(t.old_bytes - t.new_bytes) + " Kbytes of disk space.");
    }
    host::console_line_end();
    host::console_set_color(COLOR_GREEN);
    write_line(" yelk v1.00" + std::string(13, ' ') + "- the archive kit crew");
    write_line(std::string(24, ' ') + "Gravel Bay BBS");
}

void show_error(const std::string& message, const std::string& names)
{
    host::console_set_color(COLOR_RED);
    host::console_line_end();
    host::console_bell();
    write_line(message.substr(0, MESSAGE_MAX_LEN));
    if (!names.empty())
        write_line(names);
}

void fatal_error(const std::string& message, const std::string& names)
{
    RunStop stop;
    stop.message = message.substr(0, MESSAGE_MAX_LEN);
    stop.names = names;
    throw stop;
}
