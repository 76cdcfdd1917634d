/* FaultShim.c: an LD_PRELOAD library that makes file calls fail on cue.
 *
 * It watches one folder and the files under it and counts the calls made
 * on them; the Nth call of one kind fails with the errno given, the way a
 * full disk or a failing device would make it fail:
 *   FAULT_DIR=/path      the folder watched (required)
 *   FAULT_OP=KIND        write, close, fsync or rename of a file, or
 *                        foldersync, folderclose of a folder's descriptor
 *   FAULT_AT=N           the call that fails, counted from 1
 *   FAULT_ERRNO=28       the error it fails with (default: ENOSPC for
 *                        write, EIO for the others)
 *   FAULT_SHORT=N        every watched write writes at most N bytes
 *   FAULT_STALL=1        the Nth call never returns instead of failing, so
 *                        that the process can be killed in the middle
 *   FAULT_COUNTS=/file   at exit, one line "KIND N" for each kind
 *   FAULT_TRACE=/file    each watched call as it is made, one line each:
 *                        "KIND PATH" ("rename FROM TO"), in the order made
 * close really closes the descriptor before it reports a failure, as Linux
 * does. fsync counts fdatasync too; rename counts renameat. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { OpWrite, OpClose, OpFsync, OpRename, OpFolderSync, OpFolderClose, OpCount };
static const char* const kNames[OpCount] = {"write",  "close",      "fsync",
                                            "rename", "foldersync", "folderclose"};

/* What a descriptor is: not watched, a watched file, a watched folder. */
enum { NotWatched, File, Folder };

#define MAX_FD 65536
static unsigned char watched[MAX_FD];
static char* paths[MAX_FD]; /* a watched descriptor's path, for the trace */
static int traceFd = -1;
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
    const char* trace = getenv("FAULT_TRACE");
    if (trace) {
        /* Through the system call itself: the wrappers below are not ready. */
        traceFd = (int)syscall(SYS_openat, AT_FDCWD, trace,
                               O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    }
}

/* One line of the trace, written whole in one call. */
static void
traced(int op, const char* path, const char* to)
{
    if (traceFd < 0)
        return;
    char line[4096 * 2 + 32];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", kNames[op], path ? path : "?",
                     to ? " " : "", to ? to : "");
    if (n > 0 && (size_t)n < sizeof line)
        (void)syscall(SYS_write, traceFd, line, (size_t)n);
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

/* Counts a call and traces it; nonzero when this one is to fail. */
static int
shouldFail(int op, const char* path, const char* to)
{
    traced(op, path, to);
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
    if (fd < 0 || fd >= MAX_FD)
        return fd;
    free(paths[fd]);
    paths[fd]   = NULL;
    watched[fd] = NotWatched;
    if (underDir(path)) {
        struct stat st;
        watched[fd] = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? Folder : File;
        paths[fd]   = strdup(path);
    }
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
kindOf(int fd)
{
    return fd >= 0 && fd < MAX_FD ? watched[fd] : NotWatched;
}

ssize_t
write(int fd, const void* buf, size_t n)
{
    REAL(write);
    if (kindOf(fd) == File) {
        if (shouldFail(OpWrite, paths[fd], NULL)) {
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
    int kind   = kindOf(fd);
    char* path = kind ? paths[fd] : NULL;
    if (kind) {
        watched[fd] = NotWatched;
        paths[fd]   = NULL;
    }
    int r    = real_close(fd);
    int fail = kind && shouldFail(kind == Folder ? OpFolderClose : OpClose, path, NULL);
    free(path);
    if (fail) {
        errno = failErrno;
        return -1;
    }
    return r;
}

int
fsync(int fd)
{
    REAL(fsync);
    int kind = kindOf(fd);
    if (kind && shouldFail(kind == Folder ? OpFolderSync : OpFsync, paths[fd], NULL)) {
        errno = failErrno;
        return -1;
    }
    return real_fsync(fd);
}

int
fdatasync(int fd)
{
    REAL(fdatasync);
    int kind = kindOf(fd);
    if (kind && shouldFail(kind == Folder ? OpFolderSync : OpFsync, paths[fd], NULL)) {
        errno = failErrno;
        return -1;
    }
    return real_fdatasync(fd);
}

int
rename(const char* from, const char* to)
{
    REAL(rename);
    if ((underDir(from) || underDir(to)) && shouldFail(OpRename, from, to)) {
        errno = failErrno;
        return -1;
    }
    return real_rename(from, to);
}

int
renameat(int fromDir, const char* from, int toDir, const char* to)
{
    REAL(renameat);
    if ((underDir(from) || underDir(to)) && shouldFail(OpRename, from, to)) {
        errno = failErrno;
        return -1;
    }
    return real_renameat(fromDir, from, toDir, to);
}
