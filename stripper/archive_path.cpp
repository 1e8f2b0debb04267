// What korvanel's entry and the rewrite of one archive share: the brief
// switch, and the directory part of a path, which both the file list and the
// temporary file's name are built on.
#include "korvanel.h"

bool brief_mode = false;

std::string directory_prefix(const std::string& path)
{
    std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos)
        cut = path.find_last_of(':');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}
