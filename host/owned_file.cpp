// Owned descriptors and the guard of a file being made.
#include "owned_file.h"
#include "host_internal.h"

#include <cerrno>
#include <utility>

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

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), dir_fd_(other.dir_fd_),
      guarded_(other.guarded_), committed_(other.committed_)
{
    other.guarded_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        dir_fd_ = other.dir_fd_;
        guarded_ = other.guarded_;
        committed_ = other.committed_;
        other.guarded_ = false;
    }
    return *this;
}

int TemporaryFile::create_at(int dir_fd, const std::string& name_template, Share share)
{
    discard();
    int fd = -1;
    std::string name;
    int err = create_temporary_at(dir_fd, name_template, share, fd, name);
    name_ = name;  // also the name tried, for the message of a failure
    if (err != DOS_OK)
        return err;
    file_.reset(fd);
    name_ = name;
    dir_fd_ = dir_fd;
    guarded_ = true;
    committed_ = false;
    return DOS_OK;
}

int TemporaryFile::create(const std::string& dos_path, Share share)
{
    discard();
    int fd = -1;
    int err = create_new(dos_path, share, fd);
    if (err != DOS_OK)
        return err;
    file_.reset(fd);
    name_ = dos_path;
    dir_fd_ = -1;
    guarded_ = true;
    committed_ = false;
    return DOS_OK;
}

int TemporaryFile::close() noexcept
{
    if (guarded_ && !committed_ && dir_fd_ >= 0 && file_.is_open()) {
        (void)remove_temporary_at(dir_fd_, name_, file_.fd());  // not ours any more, or gone: nothing to do
        guarded_ = false;
    }
    return file_.close();
}

int TemporaryFile::replace(const std::string& target, const FileIdentity& original)
{
    if (!guarded_ || committed_ || dir_fd_ < 0 || !file_.is_open())
        return DOS_INVALID_HANDLE;
    int err = replace_at(dir_fd_, name_, file_.fd(), target, original);
    if (err != DOS_OK)
        return err;
    committed_ = true;
    return file_.close();
}

void TemporaryFile::discard() noexcept
{
    if (guarded_ && !committed_) {
        if (dir_fd_ >= 0) {
            if (file_.is_open())
                (void)remove_temporary_at(dir_fd_, name_, file_.fd());  // a name no longer ours is left alone
        } else {
            (void)delete_file(name_);  // best effort: the failure that brought us here is the one reported
        }
    }
    guarded_ = false;
    file_.reset();
}

}  // namespace host
