// An archive's names: the new archive's name from the old one's and the
// target's extension, on the disk and as the screen shows it, the guard of
// a name already taken, and the lines that say which archive is converted.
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

// The target extension as a name takes it: blanks that pad a short one in
// the configuration's three columns are no part of a name.
// A configured field as it reads, without the blanks that fill its columns.
std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string target_ext()
{
    return trimmed(converter_config.target.ext);
}

// The name up to and including its last dot (a dot added when there is none).
std::string stem_of(const std::string& name)
{
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
}

// The extensions of the compressors that a TAR archive goes through, as in
// x.tar.gz: the new archive of such a name drops the ".tar" too.
bool compression_ext(const std::string& ext)
{
    static const char* const COMPRESSIONS[] = {"GZ", "BZ2", "XZ", "Z", "LZ", "LZMA", "ZST"};
    std::string upper = host::dos_upper(ext);
    for (const char* known : COMPRESSIONS)
        if (upper == known)
            return true;
    return false;
}

// The part of a host name that the new archive keeps: its stem (up to and
// including the last dot), or, for a compressed TAR, what comes before ".tar".
std::string archive_stem(const std::string& name)
{
    static const std::string TAR_PART = ".tar.";
    std::string stem = stem_of(name);
    if (stem.size() >= name.size() || !compression_ext(name.substr(stem.size())) || stem.size() <= TAR_PART.size())
        return stem;
    std::string tail = stem.substr(stem.size() - TAR_PART.size());
    return host::dos_upper(tail) == host::dos_upper(TAR_PART) ? stem.substr(0, stem.size() - TAR_PART.size() + 1)
                                                              : stem;
}

bool has_upper(const std::string& text)
{
    for (char ch : text)
        if (std::isupper(static_cast<unsigned char>(ch)))
            return true;
    return false;
}

std::string lower(std::string text)
{
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A host name that goes through the interpreter's command line as it stands:
// no blank or tab (which split it), no wildcard, no '\' (which becomes '/').
bool command_safe(const std::string& name)
{
    return name.find_first_of(" \t*?\\") == std::string::npos;
}

// True when the run directory holds an entry of the name, regardless of case.
// A directory that cannot be read is taken as holding it. Its listing is
// read again only when the directory changed since it was last read.
bool host_name_taken(const std::string& name)
{
    host::Listing listing;
    return host::listing_at(run_directory_fd(), listing) != host::DOS_OK || listing->holds_ignoring_case(name);
}

bool dos_name_taken(const std::string& name)
{
    host::FindState check;
    host::FindResult found;
    return host::find_first(name, host::ATTR_ANY_FILE, check, found) == host::DOS_OK;
}

void name_archive(Conversion& c)
{
    c.cur_name = bounded(c.archive.name, NAME_MAX_LEN);
    c.cur_host = c.archive.host_name.empty() ? c.cur_name : c.archive.host_name;
    std::string ext = target_ext();
    std::string host_stem = archive_stem(c.cur_host);
    std::string old_ext = c.cur_host.substr(host_stem.size() <= c.cur_host.size() ? host_stem.size() : c.cur_host.size());
    c.new_host = host_stem + (has_upper(old_ext) ? ext : lower(ext));
    // The screen shows the name the new archive will be seen under: the old
    // DOS name with the target extension as configured, or, where the old
    // name was an alias, the new host name's own DOS name.
    std::string dos_stem_name = bounded(stem_of(c.cur_name) + ext, NAME_MAX_LEN);
    if (!host::is_dos_name(c.new_host))
        c.new_name = host::dos_alias(c.new_host);
    else if (c.cur_name == host::dos_upper(c.cur_host))
        c.new_name = dos_stem_name;
    else
        c.new_name = host::dos_upper(c.new_host);
    // A packer whose command line cannot hold the host name writes under the
    // old archive's DOS name with the target extension, an 8.3 name.
    c.pack_host = command_safe(c.new_host) ? c.new_host : dos_stem_name;
    c.packed = false;
    c.renamed = false;
}

// Before the conversion: is any name the new archive will have taken,
// under its DOS name or its name on the disk?
bool new_archive_name_taken(const Conversion& c)
{
    return dos_name_taken(c.new_name) || host_name_taken(c.new_host) || dos_name_taken(c.pack_host) ||
           host_name_taken(c.pack_host);
}

// The old archive, opened once by its name on the disk: what the search
// found, if that name still holds a regular file.
StepResult open_old_archive(Conversion& c)
{
    int fd = -1;
    c.old_file.reset();
    if (host::open_read_at(run_directory_fd(), c.cur_host, host::Share::compat, fd, c.old_identity) != host::DOS_OK)
        return kept_for(c, Message::cannot_be_read);
    c.old_file.reset(fd);
    host::read_generation(c.old_file.fd(), c.old_identity);  // for the record, which must know this very file again
    return std::nullopt;
}

std::set<std::string> names_of_new(const Conversion& c);

// How far the run is, for the terminal's status line: the archives shown
// so far, of those the searches found at the start, and the format in hand.
int archives_shown = 0;
int archives_found = 0;
extern std::size_t format_in_hand;

void show_progress()
{
    ++archives_shown;
    archives_found = std::max(archives_found, archives_shown);
    host::console_status("yelk: archive " + std::to_string(archives_shown) + " of " + std::to_string(archives_found) +
                         " (" + trimmed(converter_config.sources[format_in_hand].ext) + "), " + std::to_string(run_totals.converted_count) + " converted");
}

// A name the screen shows by its alias: the name on the disk is another.
bool shown_by_alias(const std::string& dos_name, const std::string& host_name)
{
    return host::dos_upper(host_name) != host::dos_upper(dos_name);
}

// The names on the disk of an archive and its new archive, where the
// screen shows either by its alias: on a line of its own, below the line
// that names them so.
std::string names_on_disk(const Conversion& c, const std::string& between)
{
    if (!shown_by_alias(c.cur_name, c.cur_host) && !shown_by_alias(c.new_name, c.new_host))
        return std::string();
    return "  " + c.cur_host + between + c.new_host;
}

void show_converting(const Conversion& c)
{
    host::console_clear();
    host::console_set_color(COLOR_YELLOW);
    host::console_write("Converting " + c.cur_name + " to " + c.new_name);
    host::console_line_end();
    std::string names = names_on_disk(c, " to ");
    if (!names.empty()) {
        host::console_write(names);
        host::console_line_end();
    }
    host::console_line_end();
    show_progress();
}

// The guard, target taken: the run stops there, the archive kept; with
// keep_going (yelk -k) the archive alone is kept and the run goes on.
StepResult new_name_taken(const Conversion& c)
{
    ArchiveFailure kept = kept_for(c, Message::name_taken, std::string(),
                                   names_on_disk(c, " retained: its new name is taken by "));
    if (!keep_going)
        fatal_error(kept.message, kept.names);
    return kept;
}

}  // namespace steps
