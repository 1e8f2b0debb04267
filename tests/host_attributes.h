// A test's way of giving a file DOS attributes: the programs' own.
#pragma once

#include "dos_host.h"

#include <cstdint>
#include <string>

namespace kit_test {

// A file's DOS attributes set as the programs set them: through the file,
// opened by its DOS path.
inline int set_attributes_through_open_file(const std::string& dos_path, uint8_t attributes)
{
    int fd = -1;
    int err = host::open_read(dos_path, host::Share::compat, fd);
    if (err != host::DOS_OK)
        return err;
    err = host::set_open_file_attributes(fd, attributes);
    int closed = host::close_file(fd);
    return err != host::DOS_OK ? err : closed;
}

}  // namespace kit_test
