/* Ordinary code, written against zembrix/calls.h alone, with a leak on one
 * failure path. Its test build defines ZEMBRIX_FAIL_GATED; nothing here
 * knows of the sweep. */
#include <zembrix/calls.h>

#include "gated_copy.h"

static int lines[2];

struct gated_pair *gated_copy(const char *first, const char *second) {
    struct gated_pair *pair = (struct gated_pair *)XZ_MALLOC(sizeof *pair); lines[0] = __LINE__;
    if (!pair) return 0;
    pair->first = XZ_STRDUP(first);
    if (!pair->first) {
        XZ_FREE(pair);
        return 0;
    }
    pair->second = XZ_STRDUP(second); lines[1] = __LINE__;
    if (!pair->second) {
        XZ_FREE(pair->first);
        return 0; /* the pair itself is lost */
    }
    return pair;
}

void gated_release(struct gated_pair *pair) {
    if (!pair) return;
    XZ_FREE(pair->second);
    XZ_FREE(pair->first);
    XZ_FREE(pair);
}

int gated_line(int which) { return lines[which]; }
