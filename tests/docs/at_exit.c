/* The at-exit check as the unit-test guide shows it: a program that forgets
 * two blocks, or (with "refuse") releases one twice. */
#include <stdio.h>
#include <string.h>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

int main(int argc, char **argv) {
    char *name;
    char *note;
    zembrix_check_at_exit(3);
    name = XZ_STRDUP("settings");
    note = (char *)XZ_MALLOC(16);
    if (!name || !note) return 1;
    if (argc > 1 && strcmp(argv[1], "refuse") == 0) {
        XZ_FREE(name);
        XZ_FREE(note);
        XZ_FREE(note); /* the second release is refused */
    }
    puts("main returns 0");
    fflush(stdout); /* the check at exit writes to stderr: keep the order */
    return 0;
}
