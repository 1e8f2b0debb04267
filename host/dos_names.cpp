// Pure parts of the DOS view: 8.3 names, the DOS wildcard rule, FAT stamps.
#include "dos_host.h"

#include <cstring>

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

bool is_dos_name(const std::string& name)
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

bool dos_wildcard_match(const std::string& pattern, const std::string& name)
{
    std::string want = dos_fields(pattern, true);
    std::string have = dos_fields(name, false);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != '?' && want[i] != have[i])
            return false;
    return true;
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
