// The dry run: what a run would do with each archive of the run directory,
// worked out by the same guards and listings as the run, nothing changed.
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

using namespace steps;

// Walks the configured formats in order, then the archives found for each, and builds one line of
// text per archive. Each archive meets its checks in a fixed order: run already stopped, new name
// taken, file unreadable, disk too full, contents that keep it. The first that applies words the
// line. The name sets and the stop flag outlive each format, so an earlier archive's outcome
// shapes the later ones.
std::string planned_conversions()
{
    std::string plan;
    host::EntryStatus journal;
    // Only the record's presence is asked. It is not settled here, so the lines below describe the
    // directory as it stands before that settling.
    if (host::status_at(run_directory_fd(), JOURNAL_NAME, journal) == host::DOS_OK)
        plan += JOURNAL_NAME + ": the record of an interrupted run, settled first\n";
    std::set<std::string> taken_by_a_line;  // the archives a format's line takes, by their names on the disk
    std::set<std::string> new_names;        // the names the new archives would take, in upper case
    bool stopped = false;
    int converted = 0;
    int kept = 0;
    for (std::size_t f = 0; f < SOURCE_COUNT; ++f) {
        const FormatEntry& source = converter_config.sources[f];
        Conversion c;
        format_in_hand = f;
        if (blank(source.ext) || find_archives(source.ext, c) != host::DOS_OK)
            continue;
        for (const host::FindResult& found : c.archive_search.entries) {
            // Keyed in upper case: A.LZH and a.lzh count as one entry, and a second format with
            // the same extension adds no second line.
            if (!taken_by_a_line.insert(host::dos_upper(found.host_name)).second)
                continue;  // a later line tries it only when an earlier one kept it
            c.archive = found;
            name_archive(c);
            std::string line = named_in_plan(c.cur_name, c.cur_host) + ": ";
            std::set<std::string> mine = names_of_new(c);
            // A name clashes when it is on the disk or when an earlier line of this plan would
            // create it, which the disk cannot show yet.
            bool clash = new_archive_name_taken(c) ||
                         std::any_of(mine.begin(), mine.end(), [&](const std::string& n) { return new_names.count(n) != 0; });
            if (stopped) {
                line += "not tried";
            } else if (clash) {
                line += "kept, " + c.new_name + " already exists";
                if (!keep_going)
                    line += " (the run stops here; yelk -k goes on)";
                stopped = !keep_going;
                ++kept;
            } else if (open_old_archive(c)) {
                line += "kept, cannot be read";
                ++kept;
            } else if (!room_for(c.old_identity.size)) {
                // Unlike a name clash, this stops the run even with keep_going set, and the
                // archive is counted neither as converted nor as kept.
                line += "not converted, the disk lacks five times its size (the run stops here)";
                stopped = true;
            } else {
                // What the archive holds decides its lines, or keeps it.
                ArchiveListing listing = list_archive(c.old_file.fd());
                Shape shape = shape_of(listing);
                std::string kept_for;
                ProofResult held = archive_kept_anyway(listing, shape, kept_for);
                prefer_tree_reason(listing, shape, held, kept_for);
                if (held != ProofResult::proven) {
                    line += "kept, cannot be " + std::string(held == ProofResult::not_flat ? "repacked" : "proven") +
                            " (" + kept_for + ")";
                    ++kept;
                } else {
                    line += "converted to " + named_in_plan(c.new_name, c.new_host) +
                            (shape == Shape::tree ? " with its folders by " + trimmed(source.tree_command)
                                                  : " by " + trimmed(source.command));
                    // Reserved only for an archive that would be converted; one that is kept
                    // leaves its new name free for a later archive.
                    new_names.insert(mine.begin(), mine.end());
                    ++converted;
                }
            }
            c.old_file.reset();
            plan += line + "\n";
        }
    }
    // The counts may fall short of the lines: with one archive converted, a clash that stops the
    // run and three not tried, five lines end in 1 and 1.
    return plan + std::to_string(converted) + " archive(s) to convert, " + std::to_string(kept) +
           " to keep; the archivers are not run, so one that fails keeps its archive\n";
}

