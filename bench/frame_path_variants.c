/* Ways to canonicalise a source file's name and read the working directory, timed on their own.
 *
 * Built and run by bench/frame_path_bench.py:  frame_path_variants VARIANT PATH N [once]
 * prints the best ns per call of five rounds of N calls and the name it made; with "once",
 * makes exactly N calls and prints nothing (for counting system calls). VARIANT is one of
 *   literal    getcwd + realpath(PATH) + realpath(cwd): the frame path done the plain way
 *   realpath   realpath(PATH) + getcwd: one readlink per component of PATH, then getcwd
 *   proc_fd    open(PATH, O_PATH) + readlink("/proc/self/fd/N") + close + getcwd
 *   before     the frame path as it was before its walks took realpath's own text: getcwd +
 *              openat2(PATH, O_PATH, RESOLVE_NO_SYMLINKS) + close, the name then made lexically;
 *              realpath where a link is met; the working directory taken as getcwd gives it
 *              (not exact once something is mounted over an ancestor of it)
 *   statx      statx(PATH) + getcwd: what a cache validated by the file's identity would pay
 *              (it would miss a link moved onto another name of the same file)
 *   getcwd     getcwd alone
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static char out[PATH_MAX], cwd[PATH_MAX];

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

static char cwd_out[PATH_MAX];

static int with_literal(const char* path) {
    return getcwd(cwd, sizeof cwd) && realpath(path, out) && realpath(cwd, cwd_out);
}

static int with_realpath(const char* path) {
    return realpath(path, out) && getcwd(cwd, sizeof cwd);
}

static int with_proc_fd(const char* path) {
    char link[64];
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, sizeof out - 1);
    close(fd);
    if (n < 0) return 0;
    out[n] = 0;
    return getcwd(cwd, sizeof cwd) != NULL;
}

/* `path` with ".", ".." and repeated slashes dropped, on `base` when relative. */
static int lexical(const char* base, const char* path) {
    size_t len = 0;
    if (path[0] != '/') {
        len = strlen(base);
        memcpy(out, base, len);
    }
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        const char* end = strchrnul(p, '/');
        size_t n = (size_t)(end - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (len > 0 && out[len - 1] != '/') len--;
            if (len > 0) len--;
        } else {
            if (len + 1 + n >= PATH_MAX) return 0;
            out[len++] = '/';
            memcpy(out + len, p, n);
            len += n;
        }
        p = end;
    }
    if (len == 0) out[len++] = '/';
    out[len] = 0;
    return 1;
}

static int with_before(const char* path) {
    if (!getcwd(cwd, sizeof cwd)) return 0;
    struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS};
    int fd = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0) return realpath(path, out) != NULL;
    close(fd);
    return lexical(cwd, path);
}

static int with_statx(const char* path) {
    struct statx sx;
    return statx(AT_FDCWD, path, 0, STATX_INO, &sx) == 0 && getcwd(cwd, sizeof cwd);
}

static int with_getcwd(const char* path) {
    (void)path;
    return getcwd(cwd, sizeof cwd) != NULL;
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        int (*run)(const char*);
    } variants[] = {{"literal", with_literal}, {"realpath", with_realpath}, {"proc_fd", with_proc_fd},
                    {"before", with_before},   {"statx", with_statx},       {"getcwd", with_getcwd}};
    int (*run)(const char*) = NULL;
    for (size_t i = 0; argc >= 4 && i < sizeof variants / sizeof variants[0]; i++) {
        if (strcmp(variants[i].name, argv[1]) == 0) run = variants[i].run;
    }
    if (!run) return 2;
    const char* path = argv[2];
    long n = atol(argv[3]);
    if (argc > 4) { /* "once": exactly n calls and nothing else, for a system call count */
        for (long i = 0; i < n; i++) run(path);
        return 0;
    }
    out[0] = 0;
    if (!run(path)) {
        perror(argv[1]);
        return 1;
    }
    double best = 1e300;
    for (int round = 0; round < 5; round++) {
        double start = now_ns();
        for (long i = 0; i < n; i++) run(path);
        double each = (now_ns() - start) / (double)n;
        if (each < best) best = each;
    }
    printf("%.0f %s\n", best, out);
    return 0;
}
