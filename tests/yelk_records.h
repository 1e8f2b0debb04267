// yelk's crash records as a test writes them, to forge or to damage one:
// the text that yelk's journal and slot record hold, field for field.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace kit_test {

// What closes a journal file: "end COUNT CRC".
inline const std::string RECORD_END = "end ";

inline std::string hex_of(const std::string& name)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : name) {
        out += DIGITS[ch >> 4];
        out += DIGITS[ch & 0x0F];
    }
    return out;
}

inline std::string crc_of(const std::string& text)
{
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lx",
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    return crc;
}

// A file's identity as yelk's records write it (no generation known; none
// at all in a record of version 1).
inline std::string identity_of(const std::string& path, bool legacy = false)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + " " + std::to_string(st.st_ctim.tv_nsec) + (legacy ? "" : " -");
}

// A journal file of `records`, closed by its count, as yelk writes one.
inline std::string closed_journal(const std::string& records, std::size_t count)
{
    std::string closing = RECORD_END + std::to_string(count) + " ";
    return records + closing + crc_of(records) + "\n";
}

// One record under its checksum.
inline std::string record_of(const std::string& body)
{
    return body + "crc " + crc_of(body) + "\n";
}

// A record of a packed, unproven conversion of `old_name` (a name in
// `dir`) whose new archive is `new_name`, packed under `pack_name` (the
// same when empty), which the record knows by the identity the file of
// that name has now: undone, it deletes that file. Of version 1 when
// `legacy`, as an earlier yelk wrote them.
inline std::string packed_record(const std::string& dir, const std::string& old_name, const std::string& new_name,
                                 bool legacy = false, const std::string& pack_name = std::string())
{
    const std::string none = legacy ? "0 0 0 0 0 0 0" : "0 0 0 0 0 0 0 -";
    const std::string packed = pack_name.empty() ? new_name : pack_name;
    return record_of(std::string(legacy ? "yelk journal 1" : "yelk journal 2") + "\nstate 2\nold " + hex_of(old_name) +
                     " " + identity_of(dir + "/" + old_name, legacy) + "\nnames " + hex_of("MINE.DAT") + " " +
                     hex_of("MINE.ZIP") + " " + hex_of(new_name) + " " + hex_of(packed) + "\nstamp 0 0\nwork " + none +
                     "\npack " + none + "\nnew " + identity_of(dir + "/" + packed, legacy) + "\n");
}

// A record of scratch slots naming `names`, as yelk writes its own.
inline std::string slots_record(const std::string& dir, const std::vector<std::string>& names)
{
    std::string text = "yelk slots 2\n";
    for (const std::string& name : names)
        text += "slot " + hex_of(name) + " " + identity_of(dir + "/" + name) + "\n";
    return record_of(text);
}

}  // namespace kit_test
