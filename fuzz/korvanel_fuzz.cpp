// libFuzzer target: arbitrary bytes as an archive through korvanel's record
// walk and replacement, in-process, in a scratch directory of its own.
//
// After every input the archive must be what a user may find after any run:
// untouched when the rewrite failed, and when it succeeded exactly its old
// bytes up to and including an end record, with a zero comment length,
// dated and permitted as before. No temporary file and no open descriptor
// may be left behind. And a stripped archive must read as the original did:
// libzip (which goes by the central directory) and libarchive (by the
// central directory, or by the local headers where it finds no end record
// it trusts near the end of the file) each list the same members with the
// same sizes and data wherever they read the original whole.
#include "le_bytes.h"
#include "strip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The end record as the ZIP format note lays it out, written down here
// rather than taken from zip_layout.h, so that the checks stand apart from
// the code they check.
constexpr std::size_t END_RECORD_LEN = 22;      // signature, counts, size, offset, comment length
constexpr std::size_t END_CENTRAL_SIZE = 12;    // 32-bit
constexpr std::size_t END_CENTRAL_OFFSET = 16;  // 32-bit
constexpr std::size_t COMMENT_LEN_FIELD = 2;    // the last two bytes of the end record
const unsigned char END_SIGNATURE[4] = {'P', 'K', 5, 6};
const char ARCHIVE_NAME[] = "IN.ZIP";
constexpr mode_t ARCHIVE_MODE = 0640;

std::string scratch_dir;
std::string archive_path;

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "korvanel_fuzz: %s\n", what);
    std::abort();
}

void remove_scratch()
{
    unlink(archive_path.c_str());
    rmdir(scratch_dir.c_str());
}

// The host layer maps C: to "/" unless the environment says otherwise; an
// inherited DOS_DRIVE_X must not move the scratch directory elsewhere.
void clear_drive_mappings()
{
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (entry.compare(0, 10, "DOS_DRIVE_") == 0 && eq != std::string::npos)
            names.push_back(entry.substr(0, eq));
    }
    for (const std::string& name : names)
        unsetenv(name.c_str());
}

std::size_t count_open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        finding("cannot list /proc/self/fd");
    std::size_t count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

void write_archive(const uint8_t* data, std::size_t size)
{
    unlink(archive_path.c_str());
    int fd = open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ARCHIVE_MODE);
    if (fd < 0)
        finding("cannot create the archive in the scratch directory");
    if (fchmod(fd, ARCHIVE_MODE) != 0)
        finding("cannot set the archive's permission bits");
    for (std::size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            finding("cannot write the archive");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::vector<uint8_t> read_archive()
{
    std::vector<uint8_t> bytes;
    int fd = open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        finding("the archive is gone");
    uint8_t block[16384];
    ssize_t n = 0;
    while ((n = read(fd, block, sizeof block)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    close(fd);
    if (n < 0)
        finding("cannot read the archive back");
    return bytes;
}

// The ZIP64 end record and its locator, as the format note lays them out:
// the locator (20 bytes) right before the end record gives where the ZIP64
// end record starts; that record holds its own length after its first 12
// bytes, and the central directory's size (at 40) and offset (at 48).
constexpr std::size_t LOCATOR_LEN = 20;
constexpr std::size_t LOCATOR_END_OFFSET = 8;
constexpr std::size_t ZIP64_END_LEN = 56;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 4;
constexpr std::size_t ZIP64_END_CENTRAL_SIZE = 40;
constexpr std::size_t ZIP64_END_CENTRAL_OFFSET = 48;
const unsigned char LOCATOR_SIGNATURE[4] = {'P', 'K', 6, 7};
const unsigned char ZIP64_END_SIGNATURE[4] = {'P', 'K', 6, 6};

// True when the central directory the end record at `end_at` gives ends
// where the records after it begin: the end record itself, or a ZIP64 end
// record whose locator comes right before the end record.
bool central_directory_ends_before(const uint8_t* in, std::size_t end_at)
{
    const uint8_t* end = in + end_at;
    const uint64_t central_end = uint64_t{load_le32(end + END_CENTRAL_OFFSET)} + load_le32(end + END_CENTRAL_SIZE);
    if (central_end == end_at)
        return true;
    if (end_at < LOCATOR_LEN || std::memcmp(in + end_at - LOCATOR_LEN, LOCATOR_SIGNATURE, 4) != 0)
        return false;
    const std::size_t locator_at = end_at - LOCATOR_LEN;
    const uint64_t zip64_at = load_le64(in + locator_at + LOCATOR_END_OFFSET);
    if (zip64_at > locator_at || locator_at - zip64_at < ZIP64_END_LEN ||
        std::memcmp(in + zip64_at, ZIP64_END_SIGNATURE, 4) != 0)
        return false;
    const uint8_t* z = in + zip64_at;
    return zip64_at + 12 + load_le64(z + ZIP64_END_RECORD_SIZE) == locator_at &&
           load_le64(z + ZIP64_END_CENTRAL_OFFSET) + load_le64(z + ZIP64_END_CENTRAL_SIZE) == zip64_at;
}

// The input cut after an end record whose comment length now reads zero:
// out is in[0 .. L-2) + "\0\0", L at most the input's size, and the 22
// bytes before L an end record of the input. It must be the archive's own
// end record, not one of an archive stored inside it: the central directory
// that it gives (offset and size, or those of its ZIP64 end record) ends
// where the end records begin.
bool is_stripped_form(const uint8_t* in, std::size_t in_size, const std::vector<uint8_t>& out)
{
    const std::size_t len = out.size();
    if (len < END_RECORD_LEN || len > in_size)
        return false;
    const uint8_t* end = in + len - END_RECORD_LEN;
    return std::memcmp(end, END_SIGNATURE, sizeof END_SIGNATURE) == 0 &&
           central_directory_ends_before(in, len - END_RECORD_LEN) &&
           std::memcmp(out.data(), in, len - COMMENT_LEN_FIELD) == 0 && out[len - 2] == 0 && out[len - 1] == 0;
}

// What a reader made of an archive: every member's name, size and the
// hash of its data, and whether it read them all without an error.
struct Reading {
    bool whole = false;
    std::string seen;
};

// Data read past this is taken for a decompression bomb: not read whole.
constexpr std::size_t MAX_MEMBER_DATA = std::size_t{16} << 20;

// FNV-1a, 64 bits: enough to tell two readings of one member apart.
void hash_into(uint64_t& h, const void* data, std::size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
}

void note_member(Reading& r, const char* name, long long size, uint64_t hash)
{
    char line[64];
    std::snprintf(line, sizeof line, " %lld %016llx\n", size, static_cast<unsigned long long>(hash));
    r.seen += name != nullptr ? name : "(no name)";
    r.seen += line;
}

Reading read_with_libzip(const uint8_t* data, std::size_t size)
{
    Reading r;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* z = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (z == nullptr) {
        if (source != nullptr)
            zip_source_free(source);
        return r;
    }
    r.whole = true;
    const zip_int64_t count = zip_get_num_entries(z, 0);
    static unsigned char block[16384];
    for (zip_int64_t i = 0; i < count && r.whole; ++i) {
        zip_stat_t st;
        zip_file_t* f = zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0
                            ? zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)
                            : nullptr;
        if (f == nullptr) {
            r.whole = false;
            break;
        }
        uint64_t hash = 0xcbf29ce484222325ULL;
        std::size_t total = 0;
        zip_int64_t n = 0;
        while ((n = zip_fread(f, block, sizeof block)) > 0 && total <= MAX_MEMBER_DATA) {
            hash_into(hash, block, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
        }
        r.whole = n == 0 && zip_fclose(f) == 0;
        if (n != 0)
            zip_fclose(f);
        note_member(r, st.name, static_cast<long long>(total), hash);
    }
    zip_discard(z);
    return r;
}

Reading read_with_libarchive(const uint8_t* data, std::size_t size)
{
    Reading r;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
        archive_read_free(a);
        return r;
    }
    r.whole = true;
    static unsigned char block[16384];
    archive_entry* entry = nullptr;
    for (;;) {
        const int got = archive_read_next_header(a, &entry);
        if (got == ARCHIVE_EOF)
            break;
        if (got < ARCHIVE_WARN) {
            r.whole = false;
            break;
        }
        if (got == ARCHIVE_WARN)
            r.seen += "(warned) ";
        uint64_t hash = 0xcbf29ce484222325ULL;
        std::size_t total = 0;
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, block, sizeof block)) > 0 && total <= MAX_MEMBER_DATA) {
            hash_into(hash, block, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
        }
        note_member(r, archive_entry_pathname(entry),
                    archive_entry_size_is_set(entry) ? static_cast<long long>(archive_entry_size(entry)) : -1, hash);
        r.seen += "data " + std::to_string(total) + "\n";
        if (n != 0) {
            r.whole = false;
            break;
        }
    }
    archive_read_free(a);
    return r;
}

// Each reader that read the original whole reads the stripped archive the
// same way.
void check_readers(const uint8_t* in, std::size_t in_size, const std::vector<uint8_t>& out)
{
    const Reading zip_before = read_with_libzip(in, in_size);
    if (zip_before.whole) {
        const Reading zip_after = read_with_libzip(out.data(), out.size());
        if (!zip_after.whole || zip_after.seen != zip_before.seen)
            finding("libzip reads the stripped archive otherwise than the original");
    }
    const Reading archive_before = read_with_libarchive(in, in_size);
    if (archive_before.whole) {
        const Reading archive_after = read_with_libarchive(out.data(), out.size());
        if (!archive_after.whole || archive_after.seen != archive_before.seen)
            finding("libarchive reads the stripped archive otherwise than the original");
    }
}

bool only_the_archive_left()
{
    DIR* dir = opendir(scratch_dir.c_str());
    if (dir == nullptr)
        finding("the scratch directory is gone");
    bool only = true;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != ARCHIVE_NAME) {
            std::fprintf(stderr, "korvanel_fuzz: left behind: %s\n", name.c_str());
            only = false;
        }
    }
    closedir(dir);
    return only;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // korvanel reports on standard output; libFuzzer speaks on standard error.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        finding("cannot silence standard output");
    close(null_fd);
    clear_drive_mappings();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvanel-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        finding("cannot make the scratch directory");
    scratch_dir = buf.data();
    archive_path = scratch_dir + "/" + ARCHIVE_NAME;
    std::atexit(remove_scratch);
    brief_mode = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    write_archive(data, size);
    struct stat before {};
    if (stat(archive_path.c_str(), &before) != 0)
        finding("cannot stat the archive");

    // Counted around the call alone: libFuzzer may open files of its own
    // between inputs.
    const std::size_t open_before = count_open_descriptors();
    int status = strip_archive(archive_path);
    const std::size_t open_after = count_open_descriptors();
    std::fflush(stdout);

    struct stat after {};
    if (stat(archive_path.c_str(), &after) != 0)
        finding("the archive is gone");
    std::vector<uint8_t> out = read_archive();
    bool untouched = out.size() == size && (size == 0 || std::memcmp(out.data(), data, size) == 0);
    if (status != STRIP_DONE && status != STRIP_FAILED && status != STRIP_DISK_FULL)
        finding("status other than done, failed or disk full");
    if (status == STRIP_DISK_FULL)
        status = STRIP_FAILED;  // the program would stop here; the archive must be as it was
    // A failure leaves the archive as it was; a success leaves the stripped
    // form (which equals the input when it had no comment and nothing after it).
    if (status == 1 && !untouched)
        finding("a failed rewrite changed the archive");
    if (status == 0 && !is_stripped_form(data, size, out))
        finding("a successful rewrite left something other than the archive up to its end record");
    if (status == 0 && !untouched)
        check_readers(data, size, out);
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        finding("the archive lost its modification time");
    if ((after.st_mode & 07777) != ARCHIVE_MODE)
        finding("the archive lost its permission bits");
    if (!only_the_archive_left())
        finding("a file was left in the archive's directory");
    if (open_after != open_before)
        finding("a file descriptor was left open");
    return 0;
}
