// Owned descriptors.
#include "owned_file.h"
#include "host_internal.h"

#include <cerrno>

namespace host {

void File::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd)
        (void)close();  // nobody asked: a result that matters comes from close()
    fd_ = fd;
}

int File::close() noexcept
{
    if (fd_ < 0)
        return DOS_OK;
    int fd = release();
    return sys().close(fd) == 0 ? DOS_OK : dos_error_from_errno(errno);
}

}  // namespace host
