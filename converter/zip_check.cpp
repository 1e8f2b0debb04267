// The proof that a new ZIP archive holds what it was packed from, taken
// before the old archive is deleted: a packer that exits 0 after skipping a
// file, or behind a disk that filled up, must not cost the old archive.
//
// The archive is read with libzip and every CRC-32 is zlib's: the archive's
// own records are trusted only as far as the bytes read back agree with them.
#include "zip_check.h"

#include "dos_host.h"

#include <cstdint>
#include <map>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace {

// What the command interpreter's expansion of DIR\*.* sees, and so what the
// packer was given: read-only, hidden, system and archive files alike.
constexpr uint8_t PACKED_MASK = host::ATTR_READ_ONLY | host::ATTR_HIDDEN | host::ATTR_SYSTEM | host::ATTR_ARCHIVE;
constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;
constexpr zip_uint64_t NEEDED_STAT =
    ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;

// A file the packer was given: its size and CRC-32 as read, and whether an
// entry of the archive stood for it.
struct PackedFile {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool in_archive = false;
};

// Files of the directory by upper-case DOS name.
using PackedFiles = std::map<std::string, PackedFile>;

struct FileGuard {
    int fd = -1;
    ~FileGuard()
    {
        if (fd >= 0)
            host::close_file(fd);
    }
};

struct ArchiveGuard {
    zip_t* archive = nullptr;
    ~ArchiveGuard()
    {
        if (archive != nullptr)
            zip_discard(archive);
    }
};

uint32_t crc_update(uint32_t crc, const unsigned char* bytes, std::size_t count)
{
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(count)));
}

// Size and CRC-32 of a file, read through to its end in blocks.
bool measure_file(const std::string& dos_path, std::vector<unsigned char>& buffer, PackedFile& file)
{
    FileGuard guard;
    if (host::open_read(dos_path, host::Share::compat, guard.fd) != host::DOS_OK)
        return false;
    uint32_t crc = crc_update(0, nullptr, 0);
    uint64_t size = 0;
    long long got = 0;
    while ((got = host::read_block(guard.fd, buffer.data(), buffer.size())) > 0) {
        crc = crc_update(crc, buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    if (got < 0)
        return false;
    file.size = size;
    file.crc = crc;
    return true;
}

// Every file that the search of DIR\*.* sees, measured. Each is opened by
// its name as it is on the disk, the very file the packer was handed.
bool measure_directory(const std::string& dir_path, std::vector<unsigned char>& buffer, PackedFiles& files)
{
    host::FindState search;
    host::FindResult found;
    int err = host::find_first(dir_path + "\\*.*", PACKED_MASK, search, found);
    for (; err == host::DOS_OK; err = host::find_next(search, found))
        if (!measure_file(dir_path + "\\" + found.host_name, buffer, files[found.name]))
            return false;
    return err == host::DOS_NO_MORE_FILES || err == host::DOS_FILE_NOT_FOUND;
}

// The last component of an entry name, upper case: packers store paths with
// '/', DOS ones sometimes with '\', and neither can be part of an 8.3 name.
std::string entry_file_name(const std::string& entry_name)
{
    std::size_t slash = entry_name.find_last_of("/\\");
    return host::dos_upper(slash == std::string::npos ? entry_name : entry_name.substr(slash + 1));
}

// The entry decompressed to its end: as many bytes as its record says, with
// the CRC-32 it says. libzip checks the CRC too when an entry is read whole;
// ours does not depend on that.
bool entry_reads_back(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, std::vector<unsigned char>& buffer)
{
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr)
        return false;
    uint32_t crc = crc_update(0, nullptr, 0);
    uint64_t size = 0;
    zip_int64_t got = 0;
    while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
        crc = crc_update(crc, buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    bool closed = zip_fclose(entry) == 0;
    return got == 0 && closed && size == st.size && crc == st.crc;
}

// One entry: readable, read back whole, and either a directory or the copy
// of a file the packer was given.
bool entry_holds_packed_file(zip_t* archive, zip_uint64_t index, std::vector<unsigned char>& buffer, PackedFiles& files)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & NEEDED_STAT) != NEEDED_STAT)
        return false;
    // An encrypted entry cannot be read back without its password.
    if (st.encryption_method != ZIP_EM_NONE || !entry_reads_back(archive, index, st, buffer))
        return false;
    std::string name = st.name;
    if (!name.empty() && name.back() == '/')
        return true;
    // An entry that stands for no file given is not what was packed.
    auto file = files.find(entry_file_name(name));
    if (file == files.end() || file->second.size != st.size || file->second.crc != st.crc)
        return false;
    file->second.in_archive = true;
    return true;
}

bool archive_holds_files(const std::string& host_path, std::vector<unsigned char>& buffer, PackedFiles& files)
{
    int zip_err = 0;
    ArchiveGuard guard;
    guard.archive = zip_open(host_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_err);
    if (guard.archive == nullptr)
        return false;
    zip_int64_t count = zip_get_num_entries(guard.archive, 0);
    if (count < 0)
        return false;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i)
        if (!entry_holds_packed_file(guard.archive, i, buffer, files))
            return false;
    for (const auto& entry : files)
        if (!entry.second.in_archive)
            return false;
    return true;
}

}  // namespace

bool zip_holds_directory(const std::string& zip_path, const std::string& dir_path)
{
    std::string host_path;
    if (host::resolve_path(zip_path, host_path) != host::DOS_OK)
        return false;
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    PackedFiles files;
    return measure_directory(dir_path, buffer, files) && archive_holds_files(host_path, buffer, files);
}
