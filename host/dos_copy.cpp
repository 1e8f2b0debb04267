#include "dos_copy.h"

#include "dos_host.h"
#include "owned_file.h"
#include "replace_in_place.h"

#include <vector>

namespace host {

namespace {

constexpr std::size_t COPY_BLOCK_SIZE = 65536;

// A copy being written in the destination directory: removed unless it
// was kept, while its name still holds it.
struct CopyInProgress {
    int dir_fd = -1;
    std::string name;
    File file;
    bool kept = false;
    ~CopyInProgress()
    {
        if (!kept && file.is_open())
            (void)remove_temporary_at(dir_fd, name, file.fd());  // a failed copy is reported already
    }
};

}  // namespace

CopyOutcome copy_data(int in_fd, int out_fd, const std::string& from)
{
    std::vector<unsigned char> buffer(COPY_BLOCK_SIZE);
    for (uint64_t at = 0;;) {
        // An interrupted process copies no further; its caller reports why.
        if (interrupt_signal() != 0)
            return CopyOutcome{false, std::string()};
        long long got = read_at(in_fd, buffer.data(), buffer.size(), at);
        if (got < 0)
            return CopyOutcome{false, "Read error - " + from};
        if (got == 0)
            return CopyOutcome{true, std::string()};
        if (write_block(out_fd, buffer.data(), static_cast<std::size_t>(got)) != got)
            return CopyOutcome{false, "Insufficient disk space"};
        at += static_cast<uint64_t>(got);
    }
}

CopyOutcome copy_open_file_into(int in_fd, const std::string& from, int dir_fd, const std::string& name,
                                const std::string& shown)
{
    EntryStatus source;
    if (status_of_open(in_fd, source) != DOS_OK)
        return CopyOutcome{false, "Read error - " + from};
    std::vector<std::string> names;
    (void)list_names_at(dir_fd, names);  // an unreadable directory is for the create to report
    for (const std::string& existing : names) {
        if (dos_upper(existing) != dos_upper(name))
            continue;
        EntryStatus there;
        if (status_at(dir_fd, existing, there) == DOS_OK && is_same_file(there.identity, source.identity))
            return CopyOutcome{false, "File cannot be copied onto itself"};
        // DOS copy overwrites an existing file, unless it is read-only.
        if (status_at(dir_fd, existing, there) != DOS_OK || there.kind != EntryKind::regular || there.read_only ||
            delete_at(dir_fd, existing) != DOS_OK)
            return CopyOutcome{false, "Access denied - " + shown};
    }
    CopyInProgress out;
    out.dir_fd = dir_fd;
    out.name = name;
    int fd = -1;
    if (create_new_at(dir_fd, name, fd) != DOS_OK)
        return CopyOutcome{false, "Cannot create - " + shown};
    out.file.reset(fd);
    CopyOutcome data = copy_data(in_fd, out.file.fd(), from);
    if (!data.copied)
        return data;
    // DOS copy keeps the date where it can; the bytes are what counts.
    (void)set_open_file_times(out.file.fd(), source.identity.mtime, source.identity.mtime);
    if (out.file.close() != DOS_OK) {
        (void)delete_at(dir_fd, name);  // just made by this copy, and incomplete
        return CopyOutcome{false, "Insufficient disk space"};
    }
    out.kept = true;
    return CopyOutcome{true, std::string()};
}

std::string files_copied_line(int copied)
{
    return "        " + std::to_string(copied) + " file(s) copied";
}

}  // namespace host
