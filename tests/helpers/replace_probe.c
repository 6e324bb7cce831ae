/* Calls written for the C library, routed by zembrix/replace.h: every block
 * must be one the library registered (the leak check counts them) and every
 * release must reach the library (a foreign pointer is refused). */
#include <stdio.h>
#include <string.h>

#include <zembrix/replace.h>

static int warnings;
static void count_warning(const char *text) {
    (void)text;
    ++warnings;
}

int main(void) {
    char *a = malloc(10);
    int *b = calloc(4, sizeof *b);
    char *c = strdup("routed");
    char *d = malloc(8);
    int local = 0;
    int leaked;
    int refused;
    SetZembrixWarnProc(count_warning);
    if (!a || !b || !c || !d || b[3] != 0 || strcmp(c, "routed") != 0) {
        fputs("a routed allocation failed\n", stderr);
        return 1;
    }
    a = realloc(a, 100);
    free(c);
    free(d);
    free(&local); /* reaches the library, which refuses it */
    refused = warnings; /* the located check's report goes to the warn procedure too */
    leaked = ZembrixCheckAndFree();
    if (leaked != 2 || refused != 1) {
        fprintf(stderr, "expected 2 leaked blocks and 1 refusal, found %d and %d\n", leaked, refused);
        return 1;
    }
    return 0;
}
