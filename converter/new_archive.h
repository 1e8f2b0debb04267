// The new archive taken from where its packer wrote it (the pack
// directory, or a scratch slot) to its name in the run directory, each
// move after the record that lets a later run undo or finish it.
#pragma once

#include "journal.h"

#include <cstddef>
#include <string>
#include <vector>

// The new archive's name on the packer's command line: in the pack directory.
std::string packing_argument(const std::string& pack_host);

// After the packer: the archive it wrote recorded by identity and moved to
// its name in the run directory, then the packer's leftovers removed. True
// when an archive was moved: only then is the file of that name the kit's.
// With `from_dir`, the archive is taken from that directory instead (a
// scratch slot's, where a worker left it whole), which is not emptied.
// `proven`: it is proven, dated and flushed already, and recorded so.
bool take_packed_archive(int from_dir = -1, bool proven = false);

// Those recorded together (journal_begin_together) moved to their names
// in the run directory, in order, up to the first that cannot be (which is
// left in its slot and not held), then the run directory flushed: how many
// were moved.
std::size_t take_archives_together(const std::vector<ArchiveInSlot>& archives);
