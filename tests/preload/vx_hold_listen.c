/* Preloaded into a process under test (LD_PRELOAD): while VX_HOLD_LISTEN
   names a file that does not exist yet, listen() waits for it. A test keeps
   a socket bound and not yet listening for as long as it needs, and lets it
   listen by creating the file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int listen(int fd, int backlog)
{
    static int (*next_listen)(int, int);
    if (!next_listen)
        next_listen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    const char* release = getenv("VX_HOLD_LISTEN");
    if (release && *release) {
        const struct timespec nap = {0, 10 * 1000 * 1000};
        while (access(release, F_OK) != 0)
            nanosleep(&nap, NULL);
    }
    return next_listen(fd, backlog);
}
