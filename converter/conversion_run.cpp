// yelk's run: WORK_DIR prepared, then every archive of every configured
// source format converted, one at a time, through the command interpreter:
// copy into WORK_DIR, unpack there, pack from there, empty it, verify, and
// only then delete the old archive.
#include "dos_host.h"
#include "member_proof.h"
#include "yelk.h"
#include "zip_check.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t SEARCH_MASK = host::ATTR_READ_ONLY | host::ATTR_HIDDEN | host::ATTR_SYSTEM | host::ATTR_ARCHIVE;
// An archive is converted only when the drive has this many times its size free.
constexpr uint64_t DISK_SPACE_FACTOR = 5;
constexpr int COLOR_YELLOW = 14;
constexpr std::size_t COMPARE_BLOCK_SIZE = 65536;
const std::string WORK_DIR = "WORK_DIR";

// The archive being converted.
struct Conversion {
    host::FindState archive_search;
    host::FindResult archive;
    std::string unpack_command;
    std::string cur_name;
    std::string new_name;
};

std::string bounded(const std::string& text, std::size_t limit)
{
    return text.substr(0, limit);
}

std::string retained(const Conversion& c)
{
    return c.cur_name + " retained";
}

// Runs COMSPEC with the tail; not started when COMSPEC is unset or cannot run.
host::RunResult run_command(const std::string& tail)
{
    std::string comspec;
    if (!host::get_environment("COMSPEC", comspec) || comspec.empty())
        return host::RunResult{};
    return host::run_program_tail(comspec, tail);
}

bool failed(const host::RunResult& r)
{
    return r.started && r.status != 0;
}

bool work_dir_is_directory()
{
    uint8_t attributes = 0;
    return host::get_attributes(WORK_DIR, attributes) == host::DOS_OK && (attributes & host::ATTR_DIRECTORY) != 0;
}

void enter_work_dir(const Conversion& c)
{
    if (!work_dir_is_directory() || host::change_directory(WORK_DIR) != host::DOS_OK)
        fatal_error("Error: cannot enter WORK_DIR, " + retained(c));
}

void leave_work_dir(const Conversion& c)
{
    if (host::change_directory("..") != host::DOS_OK)
        fatal_error("Error: cannot enter WORK_DIR, " + retained(c));
}

// Every file that the search sees inside WORK_DIR, attributes cleared and
// deleted; subdirectories and what the search cannot see are left alone.
void empty_work_dir(const Conversion& c)
{
    enter_work_dir(c);
    host::FindState search;
    host::FindResult found;
    for (int err = host::find_first("*.*", SEARCH_MASK, search, found); err == host::DOS_OK;
         err = host::find_next(search, found)) {
        host::set_attributes(found.name, 0);
        host::delete_file(found.name);
    }
    leave_work_dir(c);
}

// A conversion that cannot be trusted stops before the old archive is
// touched: WORK_DIR emptied, a new archive that the packer left removed
// (the target guard proved that none was there before).
[[noreturn]] void abandon(const Conversion& c, bool packed, const std::string& message)
{
    empty_work_dir(c);
    if (packed) {
        host::set_attributes(c.new_name, 0);
        host::delete_file(c.new_name);
    }
    fatal_error(message);
}

// What the unpacker left must be what packing WORK_DIR\*.* takes: at least
// one file, and nothing that the host's search does not see (a
// subdirectory, a link, a special file, a long name, a second name that
// differs only in case).
bool unpacked_files_repackable()
{
    host::FindState search;
    host::FindResult found;
    std::size_t seen = 0;
    for (int err = host::find_first("*.*", SEARCH_MASK, search, found); err == host::DOS_OK;
         err = host::find_next(search, found))
        ++seen;
    std::vector<std::string> on_disk;
    if (host::list_names(".", on_disk) != host::DOS_OK)
        return false;
    return seen > 0 && on_disk.size() == seen;
}

// True when the two files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b)
{
    int fa = -1;
    int fb = -1;
    if (host::open_read(a, host::Share::compat, fa) != host::DOS_OK)
        return false;
    if (host::open_read(b, host::Share::compat, fb) != host::DOS_OK) {
        host::close_file(fa);
        return false;
    }
    std::vector<unsigned char> block_a(COMPARE_BLOCK_SIZE);
    std::vector<unsigned char> block_b(COMPARE_BLOCK_SIZE);
    bool same = true;
    for (;;) {
        long long got_a = host::read_block(fa, block_a.data(), block_a.size());
        long long got_b = host::read_block(fb, block_b.data(), block_b.size());
        if (got_a != got_b || got_a < 0 ||
            std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(got_a)) != 0) {
            same = false;
            break;
        }
        if (got_a == 0)
            break;
    }
    host::close_file(fa);
    host::close_file(fb);
    return same;
}

// Inside WORK_DIR, after unpacking: an archive may hold a member of its own
// name, which the unpacker writes over the copy. Deleting "the copy" would
// then lose that member, so anything under the copy's name that is not the
// copy stops the conversion.
bool copy_replaced(const Conversion& c)
{
    uint8_t attributes = 0;
    return host::get_attributes(c.cur_name, attributes) == host::DOS_OK && !same_bytes(c.cur_name, "..\\" + c.cur_name);
}

std::string new_name_of(const std::string& cur_name)
{
    std::size_t dot = cur_name.find_last_of('.');
    std::string stem = dot == std::string::npos ? cur_name + "." : cur_name.substr(0, dot + 1);
    // A two-letter extension ("7Z ") is padded in the configuration, not in a name.
    std::string ext = converter_config.target.ext;
    return bounded(stem + ext.erase(ext.find_last_not_of(' ') + 1), NAME_MAX_LEN);
}

void prepare_archive(Conversion& c)
{
    c.cur_name = bounded(c.archive.name, NAME_MAX_LEN);
    host::set_attributes(c.cur_name, 0);
    c.new_name = new_name_of(c.cur_name);
    host::FindState check;
    host::FindResult found;
    if (host::find_first(c.new_name, SEARCH_MASK, check, found) == host::DOS_OK)
        fatal_error(c.new_name + " already exists! " + c.cur_name + " retained.");
    uint64_t free_bytes = 0;
    if (host::free_space(free_bytes) != host::DOS_OK || free_bytes / DISK_SPACE_FACTOR < c.archive.size)
        fatal_error("Error : Insufficient disk space.");
    run_totals.converted_count += 1;
    run_totals.old_bytes += static_cast<int64_t>(c.archive.size);
    host::console_clear();
    host::console_set_color(COLOR_YELLOW);
    host::console_write("Converting " + c.cur_name + " to " + c.new_name);
    host::console_line_end();
    host::console_line_end();
}

void clean_and_verify(Conversion& c)
{
    empty_work_dir(c);
    host::FindState check;
    host::FindResult found;
    if (host::find_first(c.new_name, SEARCH_MASK, check, found) != host::DOS_OK)
        fatal_error("Error: " + c.new_name + " not found, " + retained(c));
    run_totals.new_bytes += static_cast<int64_t>(found.size);
    host::delete_file(c.cur_name);
}

bool target_is_zip()
{
    return host::dos_upper(converter_config.target.ext) == "ZIP";
}

bool new_archive_exists(const Conversion& c)
{
    host::FindState check;
    host::FindResult found;
    return host::find_first(c.new_name, SEARCH_MASK, check, found) == host::DOS_OK;
}

void repack(Conversion& c)
{
    host::RunResult packer = run_command("/c " + converter_config.target.command + " " + c.new_name + " WORK_DIR\\*.*");
    if (failed(packer))
        abandon(c, true, "Error: packing " + c.new_name + " failed, " + retained(c));
    // A packer that wrote nothing is for the "not found" guard to report.
    if (packer.started && new_archive_exists(c) &&
        (target_is_zip() ? !zip_holds_directory(c.new_name, WORK_DIR)
                         : proof_failed(prove_packed(c.new_name, WORK_DIR))))
        abandon(c, true, "Error: " + c.new_name + " does not hold all of " + c.cur_name + ", " + retained(c));
    clean_and_verify(c);
    int fd = -1;
    if (host::open_read_write(c.new_name, fd) == host::DOS_OK) {
        host::set_open_file_stamp(fd, c.archive.packed_time);
        host::close_file(fd);
    }
}

void convert_one(Conversion& c)
{
    prepare_archive(c);
    if (!work_dir_is_directory())
        fatal_error("Error: cannot enter WORK_DIR, " + retained(c));
    if (failed(run_command("/c copy " + c.cur_name + " WORK_DIR")))
        abandon(c, false, "Error: copying " + c.cur_name + " failed, " + retained(c));
    enter_work_dir(c);
    host::RunResult unpacker = run_command("/c " + c.unpack_command + " " + c.cur_name);
    bool replaced = unpacker.started && copy_replaced(c);
    if (!replaced)
        host::delete_file(c.cur_name);
    bool repackable = !unpacker.started || failed(unpacker) || (!replaced && unpacked_files_repackable());
    leave_work_dir(c);
    if (failed(unpacker))
        abandon(c, false, "Error: unpacking " + c.cur_name + " failed, " + retained(c));
    if (!repackable)
        abandon(c, false, "Error: " + c.cur_name + " cannot be repacked, " + retained(c));
    ProofResult proof = unpacker.started ? prove_unpacked(c.cur_name, WORK_DIR) : ProofResult::unknown_format;
    if (proof_failed(proof))
        abandon(c, false, "Error: " + c.cur_name +
                              (proof == ProofResult::not_flat ? " cannot be repacked, " : " was not unpacked whole, ") +
                              retained(c));
    repack(c);
}

void convert_all(Conversion& c)
{
    int err = host::DOS_OK;
    while (err == host::DOS_OK) {
        convert_one(c);
        err = host::find_next(c.archive_search, c.archive);
    }
}

void prepare_work_dir()
{
    if (host::remove_directory(WORK_DIR) == host::DOS_ACCESS_DENIED)
        fatal_error("WORK_DIR not empty, program halted!");
    host::make_directory("Work_Dir");
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(' ') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    run_totals = RunTotals{};
    read_config(choose_config_name(argc, argv));
    prepare_work_dir();
    for (const FormatEntry& source : converter_config.sources) {
        // An empty extension would make "*." take every file without one.
        if (blank(source.ext))
            continue;
        Conversion c;
        c.unpack_command = source.command;
        if (host::find_first("*." + source.ext, SEARCH_MASK, c.archive_search, c.archive) == host::DOS_OK)
            convert_all(c);
    }
    host::console_clear();
    print_summary();
    return 0;
}
