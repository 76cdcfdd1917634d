/* ReaderFaultShim.c: an LD_PRELOAD library that makes a reader process
 * (tintpick_reader) misbehave as a reader we did not write can, the moment
 * it opens a file whose path holds READER_FAULT_NAME for the
 * READER_FAULT_AT-th time (1 unless set; OpenImageIO opens a file once to
 * choose its reader, then again to read it; tintpick's own read of the
 * file, which opens it O_NONBLOCK, is not counted):
 *   READER_FAULT=segv    a segmentation fault
 *   READER_FAULT=fpe     a floating-point exception (SIGFPE)
 *   READER_FAULT=abort   abort(), as a failed assertion does
 *   READER_FAULT=exit    exit code 3, as a library that calls exit() does
 *   READER_FAULT=loop    a loop that never ends
 *   READER_FAULT=hog     allocates and touches memory until allocation
 *                        fails, then aborts
 * In any other process it does nothing, so tintpick itself reads the same
 * files untouched. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int
InReader(void)
{
    return strcmp(program_invocation_short_name, "tintpick_reader") == 0;
}

static void
Misbehave(const char* path)
{
    const char* name  = getenv("READER_FAULT_NAME");
    const char* fault = getenv("READER_FAULT");
    if (!path || !name || !fault || !InReader() || !strstr(path, name))
        return;
    static int opened = 0;
    const char* at    = getenv("READER_FAULT_AT");
    if (++opened < (at ? atoi(at) : 1))
        return;
    if (strcmp(fault, "segv") == 0)
        raise(SIGSEGV);
    if (strcmp(fault, "fpe") == 0)
        raise(SIGFPE);
    if (strcmp(fault, "abort") == 0)
        abort();
    if (strcmp(fault, "exit") == 0)
        _exit(3);
    if (strcmp(fault, "loop") == 0) {
        volatile unsigned long n = 0;
        for (;;)
            ++n;
    }
    if (strcmp(fault, "hog") == 0) {
        for (;;) {
            char* p = malloc(16 << 20);
            if (!p)
                abort();
            memset(p, 1, 16 << 20);
        }
    }
}

#define FORWARD(name, ...)                                                                \
    static __typeof__(name)* real = NULL;                                                 \
    if (!real)                                                                            \
        real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);

FILE*
fopen(const char* path, const char* mode)
{
    FORWARD(fopen);
    Misbehave(path);
    return real(path, mode);
}

FILE*
fopen64(const char* path, const char* mode)
{
    FORWARD(fopen64);
    Misbehave(path);
    return real(path, mode);
}

int
open(const char* path, int flags, ...)
{
    FORWARD(open);
    if (!(flags & O_NONBLOCK))
        Misbehave(path);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(path, flags, mode);
}

int
open64(const char* path, int flags, ...)
{
    FORWARD(open64);
    if (!(flags & O_NONBLOCK))
        Misbehave(path);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(path, flags, mode);
}
