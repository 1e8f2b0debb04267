// What korvanel's entry and the rewrite of one archive share: the brief
// switch, and the directory part of a path, which both the file list and the
// temporary file's name are built on.
#include "dos_host.h"
#include "korvanel.h"

bool brief_mode = false;

std::string directory_prefix(const std::string& path)
{
    return host::dos_directory_part(path);
}
