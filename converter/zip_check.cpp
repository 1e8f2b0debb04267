// The proof that a new ZIP archive holds what it was packed from, taken
// before the old archive is deleted: a packer that exits 0 after skipping a
// file, or behind a disk that filled up, must not cost the old archive.
//
// The archive is read with libzip and every CRC-32 is zlib's: the archive's
// own records are trusted only as far as the bytes read back agree with them.
#include "zip_check.h"

#include "member_proof.h"

#include "dos_host.h"
#include "le_bytes.h"
#include "owned_file.h"

#include <cstdint>
#include <map>
#include <vector>
#include <zip.h>

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;
constexpr zip_uint64_t NEEDED_STAT =
    ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;

// The extended timestamp extra field (Info-ZIP's "UT"): a flags byte, then,
// when its lowest bit is set, the modification time as a signed 32-bit Unix
// time.
constexpr zip_uint16_t EXTENDED_TIMESTAMP_ID = 0x5455;
constexpr std::size_t EXTENDED_TIMESTAMP_FLAGS_AT = 0;
constexpr std::size_t EXTENDED_TIMESTAMP_MTIME_AT = 1;
constexpr unsigned EXTENDED_TIMESTAMP_HAS_MTIME = 0x01;
// A file's date and its entry's agree to the two seconds of a DOS stamp,
// which writers round either way.
constexpr int64_t DATE_SLACK = 1;

// A file the packer was given: its size and CRC-32 as read, and whether an
// entry of the archive stood for it.
struct PackedFile {
    uint64_t size = 0;
    uint32_t crc = 0;
    int64_t mtime = 0;
    bool in_archive = false;
};

// Files of the directory by their names on the disk (in a tree, their
// paths from its top).
using PackedFiles = std::map<std::string, PackedFile>;

// What the packer was given: its files, and, for a tree, its folders, each
// marked once an entry stands for it or for something inside it.
struct Packed {
    Shape shape = Shape::flat;
    PackedFiles files;
    std::map<std::string, bool> folders;
};

struct ArchiveGuard {
    zip_t* archive = nullptr;
    ~ArchiveGuard()
    {
        if (archive != nullptr)
            zip_discard(archive);
    }
};

// Every entry of the directory, measured as the member proof measures it;
// anything but a regular file (a subdirectory, a link, a special file)
// fails the proof, for the packer was handed only files.
bool measure_packed_files(int dir_fd, Packed& packed)
{
    std::vector<DirectoryFile> measured;
    std::vector<std::string> folders;
    std::string detail;
    if (packed.shape == Shape::tree ? !measure_tree(dir_fd, false, measured, folders, detail)
                                    : !measure_directory(dir_fd, false, measured))
        return false;
    for (const DirectoryFile& file : measured)
        packed.files[file.name] = PackedFile{file.size, file.crc32, file.mtime, false};
    for (const std::string& folder : folders)
        packed.folders[folder] = false;
    return true;
}

// The folders an entry's path passes through, as packed.
void mark_folders_of(const std::string& path, Packed& packed)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto folder = packed.folders.find(path.substr(0, slash));
        if (folder != packed.folders.end())
            folder->second = true;
    }
}

// The entry decompressed to its end: as many bytes as its record says, with
// the CRC-32 it says. libzip checks the CRC too when an entry is read whole;
// ours does not depend on that.
bool entry_reads_back(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, std::vector<unsigned char>& buffer)
{
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr)
        return false;
    uint32_t crc = crc32_update(0, nullptr, 0);
    uint64_t size = 0;
    zip_int64_t got = 0;
    while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
        crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    bool closed = zip_fclose(entry) == 0;
    return got == 0 && closed && size == st.size && crc == st.crc;
}

// The entry's modification time: its extended timestamp's where it has
// one (whole seconds, any year), else its DOS stamp's as libzip reads it.
int64_t entry_mtime(zip_t* archive, zip_uint64_t index, const zip_stat_t& st)
{
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
        zip_uint16_t len = 0;
        const zip_uint8_t* field =
            zip_file_extra_field_get_by_id(archive, index, EXTENDED_TIMESTAMP_ID, 0, &len, where);
        if (field != nullptr && len >= EXTENDED_TIMESTAMP_MTIME_AT + 4 &&
            (field[EXTENDED_TIMESTAMP_FLAGS_AT] & EXTENDED_TIMESTAMP_HAS_MTIME) != 0)
            return static_cast<int32_t>(load_le32(field + EXTENDED_TIMESTAMP_MTIME_AT));
    }
    return static_cast<int64_t>(st.mtime);
}

// One entry: readable, read back whole, and the copy of a file the packer
// was given, under that file's name.
bool entry_holds_packed_file(zip_t* archive, zip_uint64_t index, std::vector<unsigned char>& buffer, Packed& packed)
{
    PackedFiles& files = packed.files;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & NEEDED_STAT) != NEEDED_STAT)
        return false;
    // An encrypted entry cannot be read back without its password.
    if (st.encryption_method != ZIP_EM_NONE || !entry_reads_back(archive, index, st, buffer))
        return false;
    // Only a file's own name is what was packed flat: an entry with a
    // directory part (a packer that kept paths) or for a directory is not.
    // In a tree, an entry is a packed file under its path, or a packed
    // folder (its name ending in '/', empty), and nothing else.
    std::string name = st.name;
    if (packed.shape == Shape::tree) {
        if (name.find('\\') != std::string::npos)
            return false;
        mark_folders_of(name, packed);
        if (!name.empty() && name.back() == '/') {
            auto folder = packed.folders.find(name.substr(0, name.size() - 1));
            if (folder == packed.folders.end() || st.size != 0)
                return false;
            folder->second = true;
            return true;
        }
    } else if (name.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    auto file = files.find(name);
    if (file == files.end() || file->second.size != st.size || file->second.crc != st.crc)
        return false;
    int64_t mtime = entry_mtime(archive, index, st);
    if (mtime - file->second.mtime > DATE_SLACK || file->second.mtime - mtime > DATE_SLACK)
        return false;
    file->second.in_archive = true;
    return true;
}

bool archive_holds_files(int zip_fd, std::vector<unsigned char>& buffer, Packed& packed)
{
    // libzip takes the descriptor over when it opens the archive, and only then.
    int fd = -1;
    if (host::duplicate_file(zip_fd, fd) != host::DOS_OK)
        return false;
    host::File own(fd);
    int zip_err = 0;
    ArchiveGuard guard;
    guard.archive = zip_fdopen(own.fd(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_err);
    if (guard.archive == nullptr)
        return false;
    (void)own.release();  // libzip's now, closed by zip_discard
    zip_int64_t count = zip_get_num_entries(guard.archive, 0);
    if (count < 0)
        return false;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i)
        if (!entry_holds_packed_file(guard.archive, i, buffer, packed))
            return false;
    for (const auto& entry : packed.files)
        if (!entry.second.in_archive)
            return false;
    for (const auto& folder : packed.folders)
        if (!folder.second)
            return false;
    return true;
}

}  // namespace

bool zip_holds_directory(int zip_fd, int dir_fd, Shape shape)
{
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    Packed packed;
    packed.shape = shape;
    return measure_packed_files(dir_fd, packed) && archive_holds_files(zip_fd, buffer, packed);
}
