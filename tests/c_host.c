/* A C99 host: the public header compiles as C in both configurations and a
 * plain C program can allocate, release and check through it. */
#include <stdio.h>
#include <string.h>

#include <zembrix/calls.h>

static int warnings;
static void count_warning(const char *text) {
    (void)text;
    ++warnings;
}

int main(void) {
    char *kept;
    char *copy;
    int leaked;
    SetZembrixWarnProc(count_warning);
    kept = (char *)XZ_MALLOC(10);
    copy = XZ_STRDUP("c host");
    if (!kept || !copy || strcmp(copy, "c host") != 0) {
        fputs("allocation through the C interface failed\n", stderr);
        return 1;
    }
    XZ_FREE(copy);
    XZ_FREE(copy); /* refused */
    leaked = ZembrixCheckAndFree();
    if (leaked != 1) {
        fprintf(stderr, "expected 1 leaked block, found %d\n", leaked);
        return 1;
    }
    if (warnings < 1) {
        fputs("the double release was not reported\n", stderr);
        return 1;
    }
    if (ZEMBRIX_HEADER_SIZE < sizeof(zbx_block_header) || ZEMBRIX_HEADER_SIZE % ZEMBRIX_MALLOC_ALIGN != 0) {
        fputs("unexpected header size\n", stderr);
        return 1;
    }
    return 0;
}
