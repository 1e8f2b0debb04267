// The record files of the run directory: their framing, their checksums,
// the draft written and renamed over the last version, and their reading.
#include "record_file.h"

#include "config.h"
#include "owned_file.h"
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <zlib.h>

uint32_t record_checksum(const std::string& text)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string hex_of(const std::string& name)
{
    if (name.empty())
        return "-";
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : name) {
        out += DIGITS[ch >> 4];
        out += DIGITS[ch & 0x0F];
    }
    return out;
}

bool name_of(const std::string& hex, std::string& name)
{
    name.clear();
    if (hex == "-")
        return true;
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1)
            return false;
        name += static_cast<char>(value);
    }
    return true;
}

std::string identity_text(const host::FileIdentity& id)
{
    char text[200];
    std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %lld %ld %lld %ld", id.device, id.inode,
                  id.size, static_cast<long long>(id.mtime.tv_sec), id.mtime.tv_nsec,
                  static_cast<long long>(id.ctime.tv_sec), id.ctime.tv_nsec);
    return std::string(text) + " " + (id.has_generation ? std::to_string(id.generation) : std::string("-"));
}

bool read_identity(std::istringstream& in, host::FileIdentity& id, bool legacy)
{
    long long msec = 0;
    long long csec = 0;
    in >> id.device >> id.inode >> id.size >> msec >> id.mtime.tv_nsec >> csec >> id.ctime.tv_nsec;
    id.mtime.tv_sec = static_cast<time_t>(msec);
    id.ctime.tv_sec = static_cast<time_t>(csec);
    if (in.fail() || legacy)
        return !in.fail();
    std::string generation;
    in >> generation;
    id.has_generation = generation != "-";
    if (in.fail() || (id.has_generation && (generation.find_first_not_of("0123456789") != std::string::npos ||
                                            generation.size() > 10 || std::stoull(generation) > UINT32_MAX)))
        return false;
    id.generation = id.has_generation ? static_cast<uint32_t>(std::stoull(generation)) : 0;
    return true;
}

bool next_line(std::istringstream& text, const std::string& key, std::istringstream& rest)
{
    std::string line;
    if (!std::getline(text, line) || line.compare(0, key.size() + 1, key + " ") != 0)
        return false;
    rest.clear();
    rest.str(line.substr(key.size() + 1));
    return true;
}

bool read_names(std::istringstream& in, std::vector<std::string*> names)
{
    for (std::string* name : names) {
        std::string hex;
        if (!(in >> hex) || !name_of(hex, *name))
            return false;
    }
    return true;
}

std::string with_checksum(const std::string& text)
{
    char crc[32];
    std::snprintf(crc, sizeof crc, "crc %08" PRIx32 "\n", record_checksum(text));
    return text + crc;
}

bool checksum_holds(const std::string& text, const std::string& magic, std::string& body)
{
    std::size_t crc_at = text.rfind("crc ");
    if (crc_at == std::string::npos || crc_at < magic.size() + 1 || text.compare(0, magic.size() + 1, magic + "\n") != 0 ||
        text.substr(crc_at) != with_checksum(text.substr(0, crc_at)).substr(crc_at))
        return false;
    body = text.substr(magic.size() + 1, crc_at - magic.size() - 1);
    return true;
}

namespace {

// The closing line of a file of `count` records whose text before it is `text`.
std::string closing_line(std::size_t count, const std::string& text)
{
    char line[64];
    std::snprintf(line, sizeof line, "end %zu %08" PRIx32 "\n", count, record_checksum(text));
    return line;
}

}  // namespace

std::string closed_records(const std::string& records, std::size_t count)
{
    return records + closing_line(count, records);
}

bool split_records(const std::string& text, std::size_t most, std::vector<std::string>& records)
{
    records.clear();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t crc_at = text.find("\ncrc ", at);
        std::size_t end = crc_at == std::string::npos ? crc_at : text.find('\n', crc_at + 1);
        if (end == std::string::npos || records.size() == most)
            return false;
        records.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return !records.empty();
}

bool split_closed_records(const std::string& text, std::size_t most, std::vector<std::string>& records)
{
    std::size_t last = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    std::size_t closing_at = last == std::string::npos ? 0 : last + 1;
    if (text.empty() || text.back() != '\n' || text.compare(closing_at, 4, "end ") != 0 ||
        !split_records(text.substr(0, closing_at), most, records))
        return false;
    return text.substr(closing_at) == closing_line(records.size(), text.substr(0, closing_at));
}

// Written whole in the pack directory, flushed, renamed over the last
// version, the run directory flushed.
int write_record_file(int run_dir, int pack, const std::string& name, const std::string& text)
{
    (void)host::delete_at(pack, JOURNAL_DRAFT_NAME);  // one left by a failure before
    int fd = -1;
    int err = host::create_file_at(pack, JOURNAL_DRAFT_NAME, fd);
    if (err != host::DOS_OK)
        return err;
    host::File draft(fd);
    if (host::write_block(draft.fd(), text.data(), text.size()) != static_cast<long long>(text.size()))
        err = host::DOS_DISK_FULL;
    if (err == host::DOS_OK)
        err = host::flush_file(draft.fd());
    int closed = draft.close();
    if (err == host::DOS_OK)
        err = closed;
    if (err == host::DOS_OK)
        err = host::move_at(pack, JOURNAL_DRAFT_NAME, run_dir, name, true);
    if (err == host::DOS_OK)
        err = host::flush_directory(run_dir);
    if (err != host::DOS_OK)
        (void)host::delete_at(pack, JOURNAL_DRAFT_NAME);  // the last version holds
    return err;
}

namespace {

// A record left in the run directory is obeyed only when it is trusted as
// a configuration is: another user's, or one others may write, could name
// any file of this user's for the settling to delete.
void stop_unless_trusted(int fd, const std::string& name)
{
    std::string why = distrust_of(fd);
    if (!why.empty())
        fatal_error(message_text(Message::not_trusted, {{"NAME", name}, {"WHY", why}}));
}

}  // namespace

// The run stopped by `unread` where the record file `name` cannot be read.
[[noreturn]] void stop_unread(const std::string& name, Message unread, int err)
{
    fatal_error(message_text(unread, {{"NAME", name}, {"WHY", host::dos_error_text(err)}}));
}

bool read_record_file(int run_dir, const std::string& name, Message unread, std::size_t most, std::string& text)
{
    int fd = -1;
    host::FileIdentity identity;
    int err = host::open_read_at(run_dir, name, host::Share::compat, fd, identity);
    if (err == host::DOS_FILE_NOT_FOUND || err == host::DOS_PATH_NOT_FOUND)
        return false;
    if (err != host::DOS_OK)
        stop_unread(name, unread, err);
    host::File file(fd);
    stop_unless_trusted(file.fd(), name);
    text.assign(most + 1, '\0');
    long long got = host::read_block(file.fd(), &text[0], text.size());
    if (got < 0)
        stop_unread(name, unread, host::DOS_READ_FAULT);
    text.resize(static_cast<std::size_t>(got));
    return true;
}

void stop_as_damaged(const std::string& name, Message damaged)
{
    fatal_error(message_text(damaged, {{"NAME", name}}));
}
