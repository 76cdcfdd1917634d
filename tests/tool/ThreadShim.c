/* ThreadShim.c: a preloaded library under which the system refuses new
 * threads, as it does under a limit on threads or on memory: the first
 * THREAD_SHIM_ALLOW calls of pthread_create succeed (0 when unset), every
 * later one fails with EAGAIN. For the tests of a render that must go on,
 * or fail in words, with the threads it has. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long calls;

int
pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static Create real;
    if (!real)
        real = (Create)dlsym(RTLD_NEXT, "pthread_create");
    const char* allow = getenv("THREAD_SHIM_ALLOW");
    if (atomic_fetch_add(&calls, 1) >= (allow ? atol(allow) : 0))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
