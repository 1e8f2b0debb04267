// The directory yelk converts and its scratch directory WORK_DIR. The run
// directory is locked (flock on the directory itself) for the whole run, so
// that two runs never share a WORK_DIR. WORK_DIR is made owner-only and held
// by a descriptor: every step that uses it by name first checks that the
// name still leads to that very directory, and it is emptied through the
// descriptor, never following a link.
#include "dos_host.h"
#include "owned_file.h"
#include "yelk.h"

namespace {

host::File run_dir;
host::File work_dir;
host::FileIdentity work_identity;

}  // namespace

int lock_run_directory()
{
    int fd = -1;
    int err = host::lock_working_directory(fd);
    if (err == host::DOS_OK)
        run_dir.reset(fd);
    return err;
}

int run_directory_fd()
{
    return run_dir.fd();
}

bool in_run_directory()
{
    return host::is_working_directory(run_dir.fd());
}

bool prepare_work_dir()
{
    // One left behind by an earlier run goes when it is empty.
    if (host::remove_directory(WORK_DIR) == host::DOS_ACCESS_DENIED)
        return false;
    uint8_t attributes = 0;
    if (!run_dir.is_open() || host::get_attributes(WORK_DIR, attributes) == host::DOS_OK)
        return true;  // something else has the name: no WORK_DIR to use
    int fd = -1;
    if (host::make_private_directory_at(run_dir.fd(), WORK_DIR_ON_DISK, fd, work_identity) == host::DOS_OK)
        work_dir.reset(fd);
    // Without it the run stops at its first use, where the message names the step.
    return true;
}

bool work_dir_intact()
{
    host::EntryStatus status;
    return work_dir.is_open() && host::get_status(WORK_DIR, status) == host::DOS_OK &&
           status.kind == host::EntryKind::directory && host::is_same_file(status.identity, work_identity);
}

int work_dir_fd()
{
    return work_dir.fd();
}

bool in_work_dir()
{
    return host::is_working_directory(work_dir.fd());
}

bool empty_work_dir()
{
    return work_dir.is_open() && host::empty_directory_at(work_dir.fd()) == host::DOS_OK;
}

void remove_work_dir()
{
    if (!work_dir_intact() || !in_run_directory())
        return;
    if (empty_work_dir())
        (void)host::remove_directory_at(run_dir.fd(), WORK_DIR_ON_DISK);  // one still there is the next run's to report
    work_dir.reset();
}
