/* A program with no sweep that loads the gated library: it links and runs,
 * and nothing it asks for is refused. */
#include <stdio.h>
#include <string.h>

#include <zembrix.h>

#include "gated_copy.h"

int main(void) {
    int i;
    for (i = 0; i < 100; ++i) {
        struct gated_pair *pair = gated_copy("left", "right");
        if (!pair || strcmp(pair->first, "left") != 0 || strcmp(pair->second, "right") != 0) {
            printf("gated, no sweep: copy %d failed\n", i + 1);
            return 1;
        }
        gated_release(pair);
    }
    if (ZembrixCheckAndFree() != 0) {
        printf("gated, no sweep: blocks were left\n");
        return 1;
    }
    printf("gated, no sweep: 100 copies, none refused\n");
    return 0;
}
