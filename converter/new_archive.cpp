// The moves of a new archive into the run directory.
#include "new_archive.h"

#include "dos_host.h"
#include "interrupt.h"
#include "messages.h"
#include "report.h"
#include "work_dir.h"

std::string packing_argument(const std::string& pack_host)
{
    return PACK_DIR_ON_DISK + "\\" + pack_host;
}

bool take_packed_archive(int from_dir, bool proven)
{
    stop_if_interrupted();
    const ArchiveInHand* in_hand = journal_in_hand();
    if (in_hand == nullptr)
        return false;
    const ArchiveInHand a = *in_hand;
    if (from_dir < 0)
        stop_without_pack_dir(a);
    int pack = from_dir < 0 ? pack_dir_fd() : from_dir;
    host::EntryStatus made;
    bool moved = false;
    if (host::identify_at(pack, a.pack_host, made) == host::DOS_OK && made.kind == host::EntryKind::regular) {
        journal_new_archive(made.identity, proven);
        int err = host::move_at(pack, a.pack_host, run_directory_fd(), a.pack_host, false);
        const MessageParts names = {{"OLD", a.cur_name}, {"NEW", a.new_name}};
        if (err == host::DOS_FILE_EXISTS)
            fatal_error(message_text(Message::name_taken, names));
        if (err != host::DOS_OK)
            fatal_error(message_text(Message::new_cannot_take_name, names));
        moved = true;
    }
    // What else the packer left: its temporary files, a second archive.
    if (from_dir < 0 && host::empty_directory_at(pack) != host::DOS_OK)
        fatal_error(message_text(Message::scratch_not_emptied, {{"NAME", PACK_DIR_ON_DISK}}));
    return moved;
}

std::size_t take_archives_together(const std::vector<ArchiveInSlot>& archives)
{
    stop_if_interrupted();
    std::size_t moved = 0;
    while (moved < archives.size() && journal_in_hand() != nullptr &&
           host::move_at(archives[moved].slot_fd, archives[moved].archive.pack_host, run_directory_fd(),
                         archives[moved].archive.pack_host, false) == host::DOS_OK)
        ++moved;
    journal_in_place(moved);
    return moved;
}
