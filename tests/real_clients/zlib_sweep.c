/* zlib under the fault sweep: a stream compressed with deflate and read back
 * with inflate, every allocation zlib makes going through zalloc/zfree to
 * Zembrix, each failing in turn. */
#include <string.h>
#include <zlib.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include "sweep_verdict.h"

static voidpf zone_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    return XZ_CALLOC(items, size);
}
static void zone_free(voidpf opaque, voidpf address) {
    (void)opaque;
    XZ_FREE(address);
}

struct texts {
    unsigned char plain[32768], packed[40000], back[32768];
};

/* Every path ends the stream it began: a failed Init has cleaned up after
 * itself, an End releases whatever a later failure left. */
static void round_trip(void *ctx) {
    struct texts *t = (struct texts *)ctx;
    z_stream out, in;
    int rc;
    ++sweep_runs;
    memset(&out, 0, sizeof out);
    out.zalloc = zone_alloc;
    out.zfree = zone_free;
    if (deflateInit2(&out, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_MEM_ERROR) {
        ++sweep_told;
        return;
    }
    out.next_in = t->plain;
    out.avail_in = sizeof t->plain;
    out.next_out = t->packed;
    out.avail_out = sizeof t->packed;
    rc = deflate(&out, Z_FINISH);
    deflateEnd(&out);
    if (rc != Z_STREAM_END) {
        sweep_told += rc == Z_MEM_ERROR;
        return;
    }

    memset(&in, 0, sizeof in);
    in.zalloc = zone_alloc;
    in.zfree = zone_free;
    if (inflateInit2(&in, 15 + 32) == Z_MEM_ERROR) {
        ++sweep_told;
        return;
    }
    in.next_in = t->packed;
    in.avail_in = (uInt)out.total_out;
    in.next_out = t->back;
    in.avail_out = sizeof t->back;
    rc = inflate(&in, Z_FINISH);
    inflateEnd(&in);
    sweep_told += rc == Z_MEM_ERROR;
    if (rc == Z_STREAM_END && memcmp(t->plain, t->back, sizeof t->back) != 0) {
        printf("zlib: the stream did not come back whole\n");
        exit(1);
    }
}

int main(void) {
    static struct texts t;
    size_t i;
    for (i = 0; i < sizeof t.plain; ++i) t.plain[i] = (unsigned char)("leak-checking allocation "[i % 25] ^ (i / 700));
    return sweep_verdict("zlib", round_trip, &t, 100, 0);
}
