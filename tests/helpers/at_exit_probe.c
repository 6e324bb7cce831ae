/* A host that asks for a leak check at exit.
 *   at_exit_probe leak|clean|fail|wild|double|warnings-only
 * leak: keeps a block and returns 0; clean: releases it and returns 0;
 * fail: releases it and returns 7; wild: releases it, then a pointer the
 * library never handed out, and returns 0; double: releases it twice and
 * returns 0; warnings-only: as double, with refusals declared warnings
 * alone. Standard output ends without a newline, so it reaches a pipe only
 * if the streams are flushed before the process ends. */
#include <stdio.h>
#include <string.h>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    void *kept;
    int local = 0;
    if (zembrix_check_at_exit(3) != 0 || zembrix_check_at_exit(3) != 0) return 2;
    if (strcmp(mode, "warnings-only") == 0) zembrix_check_at_exit_warnings(NULL, 0);
    kept = XZ_MALLOC(40); /* probe: leaked here */
    if (!kept) return 2;
    printf("host finished (%s)", mode);
    if (strcmp(mode, "leak") == 0) return 0;
    XZ_FREE(kept);
    if (strcmp(mode, "wild") == 0) XZ_FREE(&local);
    if (strcmp(mode, "double") == 0 || strcmp(mode, "warnings-only") == 0) XZ_FREE(kept);
    return strcmp(mode, "fail") == 0 ? 7 : 0;
}
