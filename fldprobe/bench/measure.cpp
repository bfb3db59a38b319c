/*
 * measure -- runs a program and reports its wall time, CPU time and peak RSS.
 *
 *     measure PROGRAM [ARG...]
 *
 * The program inherits standard input and output.  When it has ended, one
 * line goes to standard error: "measure: WALL_S CPU_S MAXRSS_KIB", CPU time
 * being user plus system time.  The exit status is the program's (128 plus
 * the signal number when a signal ended it).
 *
 * A child's peak RSS counts the memory of the process it was forked from up
 * to its exec, so measuring from a large parent (a Python script, say)
 * reports the parent's size for a small program.  This launcher is small.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: measure PROGRAM [ARG...]\n");
        return 2;
    }
    const double start = now();
    const pid_t child = fork();
    if (child < 0) {
        perror("measure: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        fprintf(stderr, "measure: %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("measure: wait4");
            return 2;
        }
    }
    const double wall = now() - start;
    fprintf(stderr, "measure: %.6f %.6f %ld\n", wall,
            seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
