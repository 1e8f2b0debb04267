// Pure parts of the DOS view: 8.3 names, aliases of the other host names,
// the DOS wildcard rule, FAT stamps.
#include "dos_host.h"
#include "host_internal.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace host {

namespace {

constexpr std::size_t NAME_FIELD = 8;
constexpr std::size_t EXT_FIELD = 3;

bool is_name_char(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return c != 0 && std::strchr("`!#$%&'()-@^_{}~", c) != nullptr;
}

// Split at the first dot and pad each field with blanks, dropping characters
// past the field; a '*' fills the rest of its field with '?'.
std::string dos_fields(const std::string& text, bool is_pattern)
{
    std::string base = text;
    std::string ext;
    std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        base = text.substr(0, dot);
        ext = text.substr(dot + 1);
    }
    auto field = [is_pattern](const std::string& part, std::size_t width) {
        std::string out;
        for (char c : part) {
            if (out.size() == width)
                break;
            if (is_pattern && c == '*') {
                out.append(width - out.size(), '?');
                break;
            }
            out += c;
        }
        out.append(width - out.size(), ' ');
        return out;
    };
    return field(dos_upper(base), NAME_FIELD) + field(dos_upper(ext), EXT_FIELD);
}

// The 8 and 3 padded fields of a name (not a pattern), upper-cased, into
// `out`: the same as dos_fields(name, false) without making strings.
void name_fields(std::string_view name, char out[NAME_FIELD + EXT_FIELD])
{
    std::memset(out, ' ', NAME_FIELD + EXT_FIELD);
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < base.size() && i < NAME_FIELD; ++i)
        out[i] = upper(base[i]);
    for (std::size_t i = 0; i < ext.size() && i < EXT_FIELD; ++i)
        out[NAME_FIELD + i] = upper(ext[i]);
}

}  // namespace

std::string dos_upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string dos_directory_part(const std::string& path)
{
    std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos)
        cut = path.find_last_of(':');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool is_dos_name(std::string_view name)
{
    std::size_t dot = name.find('.');
    std::size_t base_len = dot == std::string::npos ? name.size() : dot;
    if (base_len < 1 || base_len > NAME_FIELD)
        return false;
    if (dot != std::string::npos) {
        std::size_t ext_len = name.size() - dot - 1;
        if (ext_len < 1 || ext_len > EXT_FIELD)
            return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dot && !is_name_char(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// ---------------------------------------------------------------- aliases --
//
// A host name that is no plain 8.3 name is seen under an alias made from the
// name alone, after the hash mangling of file servers that show long names to
// DOS clients:
//
//     P P H H H H ~ H . E E E
//
//   P  the first two valid characters of the name's base (the part before its
//      last dot, leading dots skipped), upper-cased; characters DOS does not
//      allow (blanks, dots, non-ASCII bytes, '~') are dropped, and '_' fills
//      in when fewer than two remain;
//   H  five base-36 digits (0-9, A-Z) of the 64-bit FNV-1a hash of the whole
//      host name, byte for byte, modulo 36^5, most significant first;
//   E  the first up to three valid characters ('~' among them) of the last
//      extension, the part after the last dot past the leading dots,
//      upper-cased; no dot when there are none.
//
// So "My Photos 2019.zip" is MYK886~5.ZIP and ".secret.zip" SEPKRT~K.ZIP.
// Round r > 0, used only to settle a collision (see dos_names_of), hashes
// the name followed by a NUL byte and the decimal digits of r.

namespace {

constexpr std::size_t ALIAS_PREFIX = 2;
constexpr std::size_t ALIAS_DIGITS = 5;
constexpr uint64_t ALIAS_HASH_RANGE = 36ull * 36 * 36 * 36 * 36;  // ~6e7 values for each prefix
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t fnv1a(uint64_t h, std::string_view bytes)
{
    for (unsigned char c : bytes) {
        h ^= c;
        h *= FNV_PRIME;
    }
    return h;
}

// Characters of `part` that DOS allows, upper-cased, '~' left out unless
// kept, at most `limit`, appended to `out` at `at`; the new length.
std::size_t valid_chars(std::string_view part, std::size_t limit, bool keep_tilde, char* out, std::size_t at)
{
    std::size_t taken = 0;
    for (char c : part) {
        if (taken == limit)
            break;
        if (is_name_char(static_cast<unsigned char>(c)) && (keep_tilde || c != '~')) {
            out[at++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            ++taken;
        }
    }
    return at;
}

}  // namespace

uint32_t alias_hash_value(const char* host_name, std::size_t length)
{
    uint64_t h = FNV_OFFSET;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(host_name[i]);
        h *= FNV_PRIME;
    }
    return static_cast<uint32_t>(h % ALIAS_HASH_RANGE);
}

bool alias_hash_in(const std::string& alias, uint32_t& value)
{
    if (alias.size() < 8 || alias[6] != '~' || (alias.size() > 8 && alias[8] != '.'))
        return false;
    uint32_t v = 0;
    for (std::size_t i : {2, 3, 4, 5, 7}) {
        const char c = alias[i];
        if (c >= '0' && c <= '9')
            v = v * 36 + static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'Z')
            v = v * 36 + static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    value = v;
    return true;
}

std::size_t alias_of(std::string_view host_name, unsigned round, char out[MAX_DOS_NAME])
{
    const std::size_t start = host_name.find_first_not_of('.');
    const std::string_view rest = start == std::string_view::npos ? std::string_view() : host_name.substr(start);
    const std::size_t dot = rest.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);

    std::size_t len = valid_chars(base, ALIAS_PREFIX, false, out, 0);
    while (len < ALIAS_PREFIX)
        out[len++] = '_';
    uint64_t h = fnv1a(FNV_OFFSET, host_name);
    if (round > 0) {
        char tag[16];
        tag[0] = '\0';
        const int n = std::snprintf(tag + 1, sizeof tag - 1, "%u", round);
        h = fnv1a(h, std::string_view(tag, static_cast<std::size_t>(n) + 1));
    }
    char digits[ALIAS_DIGITS];
    uint64_t v = h % ALIAS_HASH_RANGE;
    for (std::size_t i = ALIAS_DIGITS; i-- > 0; v /= 36)
        digits[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
    std::memcpy(out + len, digits, ALIAS_DIGITS - 1);
    len += ALIAS_DIGITS - 1;
    out[len++] = '~';
    out[len++] = digits[ALIAS_DIGITS - 1];
    const std::size_t ext_at = len + 1;
    const std::size_t ext_end = valid_chars(ext, EXT_FIELD, true, out, ext_at);
    if (ext_end > ext_at) {
        out[len] = '.';
        len = ext_end;
    }
    return len;
}

std::string dos_alias(const std::string& host_name, unsigned round)
{
    char alias[MAX_DOS_NAME];
    return std::string(alias, alias_of(host_name, round, alias));
}

std::vector<std::string> dos_names_of(const std::vector<std::string>& host_names)
{
    return DirectoryListing(host_names).dos_names();
}

std::string dos_pattern_fields(const std::string& pattern)
{
    return dos_fields(pattern, true);
}

bool dos_fields_match(const std::string& fields, std::string_view name)
{
    char have[NAME_FIELD + EXT_FIELD];
    name_fields(name, have);
    for (std::size_t i = 0; i < fields.size() && i < sizeof have; ++i)
        if (fields[i] != '?' && fields[i] != have[i])
            return false;
    return true;
}

std::string dos_literal_name(const std::string& pattern)
{
    std::string fields = dos_fields(pattern, false);
    std::string base = fields.substr(0, NAME_FIELD);
    std::string ext = fields.substr(NAME_FIELD);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// Bit layout of the FAT stamp: date in the high word, time in the low word.
namespace {
constexpr int FAT_YEAR_BASE = 1980;
constexpr int FAT_YEAR_LAST = FAT_YEAR_BASE + 127;
}

uint32_t packed_from_time(std::time_t t)
{
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    int year = tm.tm_year + 1900;
    if (year < FAT_YEAR_BASE)
        return (1u << 5 | 1u) << 16;
    if (year > FAT_YEAR_LAST)
        return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
    uint32_t date = static_cast<uint32_t>(year - FAT_YEAR_BASE) << 9 |
                    static_cast<uint32_t>(tm.tm_mon + 1) << 5 | static_cast<uint32_t>(tm.tm_mday);
    uint32_t time = static_cast<uint32_t>(tm.tm_hour) << 11 | static_cast<uint32_t>(tm.tm_min) << 5 |
                    static_cast<uint32_t>(tm.tm_sec / 2);
    return date << 16 | time;
}

std::time_t time_from_packed(uint32_t packed)
{
    uint32_t date = packed >> 16;
    uint32_t time = packed & 0xFFFFu;
    std::tm tm{};
    tm.tm_year = static_cast<int>(date >> 9) + FAT_YEAR_BASE - 1900;
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>(time & 0x1F) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace host
