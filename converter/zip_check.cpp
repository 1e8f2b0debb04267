// Placeholder until the archive check lands: accepts every archive.
#include "zip_check.h"

bool zip_holds_directory(const std::string&, const std::string&)
{
    return true;
}
