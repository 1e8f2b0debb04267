/* The floor of a safe strip of one ZIP archive's comment: only the steps
 * that no careful program can leave out. The end record is found in the
 * file's tail (the last "PK\5\6" there, nothing checked), the archive up to
 * its comment length goes into a new file beside it in one copy_file_range,
 * the two zero bytes follow, the mode and dates are given to the copy, which
 * is flushed and exchanged with the archive in one rename; the old archive
 * is unlinked. Benchmarks measure korvanel against it.
 *
 *   korvanel_floor ARCHIVE
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define TAIL (22 + 65535)

static int fail(const char *what)
{
    perror(what);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: korvanel_floor ARCHIVE\n");
        return 2;
    }
    const char *path = argv[1];
    int in = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return fail(path);
    static unsigned char tail[TAIL];
    off_t tail_len = st.st_size < TAIL ? st.st_size : TAIL;
    off_t tail_at = st.st_size - tail_len;
    if (pread(in, tail, (size_t)tail_len, tail_at) != tail_len)
        return fail("pread");
    off_t end = -1;
    for (off_t i = tail_len - 22; i >= 0; --i)
        if (memcmp(tail + i, "PK\5\6", 4) == 0) {
            end = tail_at + i;
            break;
        }
    if (end < 0) {
        fprintf(stderr, "%s: no end record\n", path);
        return 1;
    }
    char temp[4096];
    const char *slash = strrchr(path, '/');
    snprintf(temp, sizeof temp, "%.*stmfloor", slash ? (int)(slash - path + 1) : 0, path);
    int out = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return fail(temp);
    off_t length = end + 20, done = 0;
    while (done < length) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)(length - done), 0);
        if (n <= 0)
            return fail("copy_file_range");
        done += n;
    }
    static const unsigned char zero[2];
    if (pwrite(out, zero, 2, length) != 2)
        return fail("pwrite");
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    if (fchmod(out, st.st_mode & 07777) != 0 || futimens(out, times) != 0)
        return fail("metadata");
    if (fdatasync(out) != 0)
        return fail("fdatasync");
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_EXCHANGE) != 0)
        return fail("renameat2");
    if (unlink(temp) != 0)
        return fail("unlink");
    close(out);
    close(in);
    return 0;
}
