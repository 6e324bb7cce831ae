/* zlib under the fault sweep: a stream compressed with deflate and read back
 * with inflate, every allocation zlib makes going through zembrix/hooks.h's
 * zalloc/zfree, each failing in turn. */
#include <string.h>
#include <zlib.h>

#include "hooked_verdict.h"

/* zlib's own types take the hooks as they are. */
static const alloc_func kHookAlloc = zembrix_hook_zalloc;
static const free_func kHookFree = zembrix_hook_zfree;

TRACKED voidpf tracked_zalloc(voidpf opaque, uInt items, uInt size) {
    void *block = kHookAlloc(opaque, items, size);
    hold(block);
    return block;
}
TRACKED void tracked_zfree(voidpf opaque, voidpf address) {
    release(address);
    kHookFree(opaque, address);
}

static const char *const kTracking[] = {"tracked_zalloc", "tracked_zfree", NULL};

struct texts {
    unsigned char plain[32768], packed[40000], back[32768];
    int plant; /* leave a deflate stream unended when the round trip succeeds */
};


/* Every path ends the stream it began: a failed Init has cleaned up after
 * itself, an End releases whatever a later failure left. */
static void round_trip(void *ctx) {
    struct texts *t = (struct texts *)ctx;
    z_stream out, in;
    int rc;
        memset(&out, 0, sizeof out);
    out.zalloc = tracked_zalloc;
    out.zfree = tracked_zfree;
    if (deflateInit2(&out, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_MEM_ERROR) {
        ++tracker.told;
        return;
    }
    out.next_in = t->plain;
    out.avail_in = sizeof t->plain;
    out.next_out = t->packed;
    out.avail_out = sizeof t->packed;
    rc = deflate(&out, Z_FINISH);
    deflateEnd(&out);
    if (rc != Z_STREAM_END) {
        tracker.told += rc == Z_MEM_ERROR;
        return;
    }

    memset(&in, 0, sizeof in);
    in.zalloc = tracked_zalloc;
    in.zfree = tracked_zfree;
    if (inflateInit2(&in, 15 + 32) == Z_MEM_ERROR) {
        ++tracker.told;
        return;
    }
    in.next_in = t->packed;
    in.avail_in = (uInt)out.total_out;
    in.next_out = t->back;
    in.avail_out = sizeof t->back;
    rc = inflate(&in, Z_FINISH);
    inflateEnd(&in);
    tracker.told += rc == Z_MEM_ERROR;
    if (rc == Z_STREAM_END && memcmp(t->plain, t->back, sizeof t->back) != 0) {
        printf("zlib: the stream did not come back whole\n");
        exit(1);
    }
    if (rc == Z_STREAM_END && t->plant) {
        memset(&out, 0, sizeof out);
        out.zalloc = tracked_zalloc;
        out.zfree = tracked_zfree;
        (void)deflateInit(&out, 1);
    }
}

int main(void) {
    static struct texts t;
    size_t i;
    for (i = 0; i < sizeof t.plain; ++i) t.plain[i] = (unsigned char)("leak-checking allocation "[i % 25] ^ (i / 700));
    int failed;
    track_through(kTracking);
    failed = hooked_verdict("zlib", round_trip, &t, 100, "libz.so.1", NULL);
    t.plant = 1;
    failed |= hooked_verdict("zlib", round_trip, &t, 100, "libz.so.1", "libz.so.1: deflateInit2_+0x");
    return failed;
}
