/* A host that asks for a leak check at exit.
 *   at_exit_probe leak|many|clean|fail|wild|double|null|warnings-only|fatal-warning|fork|chdir DIR
 * leak: keeps a block and returns 0; many: keeps it and 300 more, of sizes
 * 1 to 300 (a detail line each), and returns 0; clean: releases it and returns 0;
 * fail: releases it and returns 7; wild: releases it, then a pointer the
 * library never handed out, and returns 0; double: releases it twice and
 * returns 0; null: releases it, then a pointer whose block would start at
 * address 0, and returns 0; warnings-only: as double, with refusals declared
 * warnings alone; fatal-warning: keeps a block, passes warnings on to a
 * procedure that ends the process with exit(1), then runs the check itself
 * (whose report the located library writes through that procedure, holding
 * its lock) and releases a pointer never handed out (the plain library's
 * first warning). The status asked for first is not the one the run ends
 * with: the second call changes it. fork (POSIX): forks while the block is
 * live, the child ending with exit(0) (it holds its parent's block, which
 * is no leak of its), then releases it and returns 0, or 5 when the child
 * did not end with 0; chdir: keeps the block and changes to DIR before it
 * returns 0. Standard output ends without a newline,
 * so it reaches a pipe only if the streams are flushed before the process
 * ends. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

#if !defined(_WIN32)
#  include <sys/types.h>
#  include <sys/wait.h>
#  include <unistd.h>
#else
#  include <direct.h>
#  define chdir _chdir
#endif

/* Warnings made fatal. */
static void exit_on_warning(const char *text) {
    fputs(text, stderr);
    exit(1);
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    void *kept;
    int local = 0;
    if (zembrix_check_at_exit(9) != 0 || zembrix_check_at_exit(3) != 0) return 2;
    if (strcmp(mode, "warnings-only") == 0) zembrix_check_at_exit_warnings(NULL, 0);
    if (strcmp(mode, "fatal-warning") == 0) zembrix_check_at_exit_warnings(exit_on_warning, 1);
    kept = XZ_MALLOC(40); /* probe: leaked here */
    if (!kept) return 2;
    printf("host finished (%s)", mode);
    if (strcmp(mode, "leak") == 0) return 0;
    if (strcmp(mode, "many") == 0) {
        size_t size;
        for (size = 1; size <= 300; ++size) {
            if (!XZ_MALLOC(size)) return 2; /* probe: many leaked here */
        }
        return 0;
    }
    if (strcmp(mode, "chdir") == 0) return argc > 2 && chdir(argv[2]) == 0 ? 0 : 2;
#if !defined(_WIN32)
    if (strcmp(mode, "fork") == 0) {
        int status = 0;
        pid_t child;
        fflush(stdout); /* or the child writes it again */
        child = fork();
        if (child < 0) return 2;
        if (child == 0) exit(0);
        if (waitpid(child, &status, 0) != child) return 2;
        XZ_FREE(kept);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
    }
#endif
    if (strcmp(mode, "fatal-warning") == 0) {
        ZembrixCheckAndFree();
        XZ_FREE(&local);
        return 0;
    }
    XZ_FREE(kept);
    if (strcmp(mode, "wild") == 0) XZ_FREE(&local);
    if (strcmp(mode, "null") == 0) XZ_FREE((void *)(uintptr_t)ZEMBRIX_HEADER_SIZE); /* probe: null block */
    if (strcmp(mode, "double") == 0 || strcmp(mode, "warnings-only") == 0) XZ_FREE(kept); /* probe: released twice */
    return strcmp(mode, "fail") == 0 ? 7 : 0;
}
