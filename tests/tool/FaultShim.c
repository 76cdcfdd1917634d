/* FaultShim.c: an LD_PRELOAD library that makes file calls fail on cue.
 *
 * It watches the files under one folder and counts the calls made on them;
 * the Nth call of one kind fails with the errno given, the way a full disk
 * or a failing device would make it fail:
 *   FAULT_DIR=/path      the folder whose files are watched (required)
 *   FAULT_OP=write|close|fsync|rename
 *   FAULT_AT=N           the call that fails, counted from 1
 *   FAULT_ERRNO=28       the error it fails with (default: ENOSPC for
 *                        write, EIO for the others)
 *   FAULT_SHORT=N        every watched write writes at most N bytes
 *   FAULT_STALL=1        the Nth call never returns instead of failing, so
 *                        that the process can be killed in the middle
 *   FAULT_COUNTS=/file   at exit, write "write N close N fsync N rename N"
 * close really closes the descriptor before it reports a failure, as Linux
 * does. fsync counts fdatasync too; rename counts renameat and renameat2. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { OpWrite, OpClose, OpFsync, OpRename, OpCount };
static const char* const kNames[OpCount] = {"write", "close", "fsync", "rename"};

#define MAX_FD 65536
static unsigned char watched[MAX_FD];
static long counts[OpCount];
static int failOp = -1;
static long failAt;
static int failErrno;
static long shortWrites;
static int stall;
static const char* dir;
static size_t dirLen;

__attribute__((constructor)) static void
setup(void)
{
    dir = getenv("FAULT_DIR");
    dirLen = dir ? strlen(dir) : 0;
    const char* op = getenv("FAULT_OP");
    for (int i = 0; op && i < OpCount; ++i)
        if (strcmp(op, kNames[i]) == 0)
            failOp = i;
    const char* at = getenv("FAULT_AT");
    failAt = at ? atol(at) : 0;
    const char* e = getenv("FAULT_ERRNO");
    failErrno = e ? atoi(e) : (failOp == OpWrite ? ENOSPC : EIO);
    const char* s = getenv("FAULT_SHORT");
    shortWrites = s ? atol(s) : 0;
    stall = getenv("FAULT_STALL") != NULL;
}

__attribute__((destructor)) static void
report(void)
{
    const char* file = getenv("FAULT_COUNTS");
    if (!file)
        return;
    FILE* f = fopen(file, "w");
    if (!f)
        return;
    for (int i = 0; i < OpCount; ++i)
        fprintf(f, "%s %ld\n", kNames[i], counts[i]);
    fclose(f);
}

static int
underDir(const char* path)
{
    if (!dir || !path)
        return 0;
    return strncmp(path, dir, dirLen) == 0 && (path[dirLen] == '/' || path[dirLen] == 0);
}

/* Counts a call; nonzero when this one is to fail. */
static int
shouldFail(int op)
{
    long n = __atomic_add_fetch(&counts[op], 1, __ATOMIC_SEQ_CST);
    int hit = op == failOp && n == failAt;
    while (hit && stall)
        pause();
    return hit;
}

#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int
track(int fd, const char* path)
{
    if (fd >= 0 && fd < MAX_FD)
        watched[fd] = (unsigned char)underDir(path);
    return fd;
}

/* The mode argument of an open call, present only when it creates. */
#define OPEN_MODE(mode, flags)                   \
    do {                                         \
        if ((flags) & (O_CREAT | O_TMPFILE)) {   \
            va_list ap;                          \
            va_start(ap, flags);                 \
            (mode) = va_arg(ap, mode_t);         \
            va_end(ap);                          \
        }                                        \
    } while (0)

int
open(const char* path, int flags, ...)
{
    REAL(open);
    mode_t mode = 0;
    OPEN_MODE(mode, flags);
    return track(real_open(path, flags, mode), path);
}

int
open64(const char* path, int flags, ...)
{
    REAL(open64);
    mode_t mode = 0;
    OPEN_MODE(mode, flags);
    return track(real_open64(path, flags, mode), path);
}

int
openat(int at, const char* path, int flags, ...)
{
    REAL(openat);
    mode_t mode = 0;
    OPEN_MODE(mode, flags);
    return track(real_openat(at, path, flags, mode), path);
}

static int
isWatched(int fd)
{
    return fd >= 0 && fd < MAX_FD && watched[fd];
}

ssize_t
write(int fd, const void* buf, size_t n)
{
    REAL(write);
    if (isWatched(fd)) {
        if (shouldFail(OpWrite)) {
            errno = failErrno;
            return -1;
        }
        if (shortWrites > 0 && n > (size_t)shortWrites)
            n = (size_t)shortWrites;
    }
    return real_write(fd, buf, n);
}

int
close(int fd)
{
    REAL(close);
    int w = isWatched(fd);
    if (w)
        watched[fd] = 0;
    int r = real_close(fd);
    if (w && shouldFail(OpClose)) {
        errno = failErrno;
        return -1;
    }
    return r;
}

int
fsync(int fd)
{
    REAL(fsync);
    if (isWatched(fd) && shouldFail(OpFsync)) {
        errno = failErrno;
        return -1;
    }
    return real_fsync(fd);
}

int
fdatasync(int fd)
{
    REAL(fdatasync);
    if (isWatched(fd) && shouldFail(OpFsync)) {
        errno = failErrno;
        return -1;
    }
    return real_fdatasync(fd);
}

int
rename(const char* from, const char* to)
{
    REAL(rename);
    if ((underDir(from) || underDir(to)) && shouldFail(OpRename)) {
        errno = failErrno;
        return -1;
    }
    return real_rename(from, to);
}

int
renameat(int fromDir, const char* from, int toDir, const char* to)
{
    REAL(renameat);
    if ((underDir(from) || underDir(to)) && shouldFail(OpRename)) {
        errno = failErrno;
        return -1;
    }
    return real_renameat(fromDir, from, toDir, to);
}
