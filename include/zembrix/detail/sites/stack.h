/*
 * zembrix/detail/sites/stack.h - stacked places, as zembrix/hooks.h writes a
 * block's call stack for its place: frames innermost first, each one a
 * one-frame hook place (`MODULE: SYMBOL+0xOFF [PATH+0xADDR]`,
 * `MODULE+0xOFF [PATH+0xADDR]`, `?+0xADDR [?+0xADDR]`), joined by " <- ".
 * Read here by the rules zembrix-report reads them by, so that a collector
 * and the tool key one stack alike (zembrix/detail/sites/identity.h).
 * Included by identity.h, never by a user. C99 and C++11; nothing here
 * allocates, and every function is static.
 *
 * A text splits at each "] <- " that a frame follows (the text after it,
 * up to its own ']', holds " [" and "+0x"). A text that does not split into
 * 2 to ZEMBRIX_STACK_MAX_FRAMES well-formed frames (one frame, a frame
 * without its brackets or its numbers, an upper-case or over-long hex
 * number) is no stack: a plain place, as every place was before stacks.
 *
 * A stack cut short at a buffer's end (a refusal warning's 1,024 bytes) is
 * read by its complete frames: zembrix_stack_cut_length.
 *
 * Without a symbolizer the host frame, the program's own code, is the
 * first frame whose MODULE differs from frame 0's (the called library's),
 * or the last frame where none does.
 */
#ifndef ZEMBRIX_SITES_STACK_H
#define ZEMBRIX_SITES_STACK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_STACK_FN_ static __attribute__((unused))
#else
#  define ZEMBRIX_STACK_FN_ static
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMBRIX_STACK_SEPARATOR " <- "
#define ZEMBRIX_STACK_MAX_FRAMES 1024

/* One frame, its texts pointing into the stack's text. */
typedef struct zembrix_stack_frame {
    const char *text; /* as written, through its ']' */
    size_t length;
    const char *module; /* "?" where no module holds the address */
    size_t module_length;
    const char *symbol; /* length 0: none */
    size_t symbol_length;
    uint64_t offset;
} zembrix_stack_frame;

/* A stack read whole: where its frames are, and the two a site is named by. */
typedef struct zembrix_stack {
    const char *text;
    size_t length;
    size_t count; /* frames: 2 to ZEMBRIX_STACK_MAX_FRAMES */
    size_t host;  /* the host frame's index, 1 or more */
    zembrix_stack_frame first, host_frame;
} zembrix_stack;

/* Where `needle` (of `m` bytes) first starts in text[from, n), or n. */
static size_t zembrix_stack_find_(const char *text, size_t n, size_t from, const char *needle, size_t m) {
    for (; from + m <= n; ++from) {
        if (memcmp(text + from, needle, m) == 0) return from;
    }
    return n;
}

/* Where the last "+0x" that starts at or before `end` starts, or n. */
static size_t zembrix_stack_last_hex_mark_(const char *text, size_t n, size_t end) {
    size_t at;
    if (n < 3) return n;
    at = end < n - 3 ? end : n - 3;
    for (;;) {
        if (text[at] == '+' && text[at + 1] == '0' && text[at + 2] == 'x') return at;
        if (at == 0) return n;
        --at;
    }
}

/* The "+0xHEX" that ends text[0, end): 1 with its value and where its '+'
 * is; 0 where there is none (no digit, more than 16, an upper-case one). */
static int zembrix_stack_trailing_hex_(const char *text, size_t n, size_t end, uint64_t *value, size_t *plus) {
    size_t at = zembrix_stack_last_hex_mark_(text, n, end), i;
    uint64_t v = 0;
    if (at == n || at + 3 >= end || end - (at + 3) > 16) return 0;
    for (i = at + 3; i < end; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return 0;
        v = v << 4 | (uint64_t)digit;
    }
    *value = v;
    *plus = at;
    return 1;
}

/* Reads the `n` bytes at `text` as one frame: 1, or 0 where they are none. */
ZEMBRIX_STACK_FN_ int zembrix_stack_read_frame(const char *text, size_t n, zembrix_stack_frame *f) {
    size_t open = n, at, plus, colon;
    uint64_t address, offset;
    if (n < 6 || text[n - 1] != ']') return 0;
    for (at = n - 1; at-- > 0;) {
        if (text[at] == ' ' && text[at + 1] == '[') {
            open = at;
            break;
        }
    }
    if (open == n || open == 0) return 0;
    if (!zembrix_stack_trailing_hex_(text, n, n - 1, &address, &plus) || plus < open + 3) return 0;
    if (!zembrix_stack_trailing_hex_(text, n, open, &offset, &plus) || plus == 0) return 0;
    colon = zembrix_stack_find_(text, plus, 0, ": ", 2);
    f->text = text;
    f->length = n;
    f->module = text;
    f->module_length = colon < plus ? colon : plus;
    f->symbol = colon < plus ? text + colon + 2 : text + plus;
    f->symbol_length = colon < plus ? plus - colon - 2 : 0;
    f->offset = offset;
    return f->module_length != 0 && !(colon < plus && f->symbol_length == 0);
}

/* Where the frame that starts at `start` ends: the index just past the ']'
 * of the first "] <- " at or after `start` that a frame follows, or n. */
static size_t zembrix_stack_frame_end_(const char *text, size_t n, size_t start) {
    static const char kSplit[] = "]" ZEMBRIX_STACK_SEPARATOR;
    const size_t m = sizeof kSplit - 1;
    size_t from = start;
    for (;;) {
        const size_t at = zembrix_stack_find_(text, n, from, kSplit, m);
        size_t next, close;
        if (at == n) return n;
        next = at + m;
        close = zembrix_stack_find_(text, n, next, "]", 1);
        if (close != n && zembrix_stack_find_(text, close, next, " [", 2) < close &&
            zembrix_stack_find_(text, close, next, "+0x", 3) < close)
            return at + 1;
        from = at + 1;
    }
}

/* The frame at `*at` of a stack zembrix_stack_read took, `*at` moved past
 * it: 1, or 0 past the last. Start `*at` at 0. */
ZEMBRIX_STACK_FN_ int zembrix_stack_next(const zembrix_stack *s, size_t *at, zembrix_stack_frame *f) {
    size_t end;
    if (*at > s->length) return 0;
    end = zembrix_stack_frame_end_(s->text, s->length, *at);
    (void)zembrix_stack_read_frame(s->text + *at, end - *at, f);
    *at = end == s->length ? s->length + 1 : end + sizeof ZEMBRIX_STACK_SEPARATOR - 1;
    return 1;
}

static int zembrix_stack_same_module_(const zembrix_stack_frame *a, const zembrix_stack_frame *b) {
    return a->module_length == b->module_length && memcmp(a->module, b->module, a->module_length) == 0;
}

/* Reads the `n` bytes at `text` as a stack: 1, or 0 where they are a plain
 * place (`s` is then left with no frame). */
ZEMBRIX_STACK_FN_ int zembrix_stack_read(const char *text, size_t n, zembrix_stack *s) {
    size_t start = 0, count = 0, host = 0;
    zembrix_stack_frame frame;
    memset(s, 0, sizeof *s);
    if (!text) return 0;
    for (;;) {
        const size_t end = zembrix_stack_frame_end_(text, n, start);
        if (end == n && count == 0) return 0; /* one frame, or none: no separator to split at */
        if (count == ZEMBRIX_STACK_MAX_FRAMES || !zembrix_stack_read_frame(text + start, end - start, &frame)) return 0;
        if (count == 0) s->first = frame;
        if (host == 0 && count > 0 && !zembrix_stack_same_module_(&frame, &s->first)) {
            host = count;
            s->host_frame = frame;
        }
        ++count;
        if (end == n) break;
        start = end + sizeof ZEMBRIX_STACK_SEPARATOR - 1;
    }
    if (host == 0) {
        host = count - 1;
        s->host_frame = frame;
    }
    s->text = text;
    s->length = n;
    s->count = count;
    s->host = host;
    return 1;
}

/* The length of the complete frames of the `n` bytes at `text`, a place
 * cut short at a buffer's end: a stack whose last frame the cut left
 * partial is the stack of the frames before that one, ending at the ']'
 * of the last "] <- " where the text after it is a frame begun (not empty,
 * no ']' of its own) and the text before it reads as a stack. A whole
 * stack the cut passed into what follows it (part of a separator, the
 * line's own rest: ", li", ": Line 0") ends at its last ']'. Gives back
 * `n` for any other text: a whole stack (the cut fell at a frame's end),
 * one complete frame at most, a plain place. */
ZEMBRIX_STACK_FN_ size_t zembrix_stack_cut_length(const char *text, size_t n) {
    static const char kSplit[] = "]" ZEMBRIX_STACK_SEPARATOR;
    const size_t m = sizeof kSplit - 1;
    zembrix_stack s;
    size_t at, close;
    if (!text || n <= m || zembrix_stack_read(text, n, &s)) return n;
    for (close = n; close > 0 && text[close - 1] != ']';) --close;
    if (close > 0 && close < n && (n - close < m - 1 || memcmp(text + close, ZEMBRIX_STACK_SEPARATOR, m - 1) != 0) &&
        zembrix_stack_read(text, close, &s))
        return close;
    for (at = n - m; at-- > 0;) {
        if (memcmp(text + at, kSplit, m) != 0) continue;
        if (memchr(text + at + m, ']', n - at - m) || !zembrix_stack_read(text, at + 1, &s)) return n;
        return at + 1;
    }
    return n;
}

/* Bytes written like snprintf: what fits of them, and the full length. */
typedef struct zembrix_stack_out_ {
    char *out;
    size_t size, length;
} zembrix_stack_out_;

static zembrix_stack_out_ zembrix_stack_open_(char *out, size_t size) {
    zembrix_stack_out_ o;
    o.out = out;
    o.size = size;
    o.length = 0;
    if (size) out[0] = '\0';
    return o;
}

static void zembrix_stack_put_(zembrix_stack_out_ *o, const char *text, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i, ++o->length) {
        if (o->length + 1 < o->size) o->out[o->length] = text[i];
    }
    if (o->size) o->out[o->length < o->size ? o->length : o->size - 1] = '\0';
}

/* A frame as a site names it, with no path and no run-time address:
 * `MODULE: SYMBOL+0xOFF` or `MODULE+0xOFF` (the offset in lower-case hex,
 * no leading zero), or "?" for a frame no module holds. */
static void zembrix_stack_put_frame_(zembrix_stack_out_ *o, const zembrix_stack_frame *f) {
    char digits[16];
    size_t at = sizeof digits;
    uint64_t value = f->offset;
    if (f->module_length == 1 && f->module[0] == '?') {
        zembrix_stack_put_(o, "?", 1);
        return;
    }
    zembrix_stack_put_(o, f->module, f->module_length);
    if (f->symbol_length) {
        zembrix_stack_put_(o, ": ", 2);
        zembrix_stack_put_(o, f->symbol, f->symbol_length);
    }
    do {
        digits[--at] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    zembrix_stack_put_(o, "+0x", 3);
    zembrix_stack_put_(o, digits + at, sizeof digits - at);
}

/* One frame as a site names it (above), written like snprintf into `out`
 * (of `size` bytes): gives back the full length. */
ZEMBRIX_STACK_FN_ size_t zembrix_stack_frame_text(const zembrix_stack_frame *f, char *out, size_t size) {
    zembrix_stack_out_ o = zembrix_stack_open_(out, size);
    zembrix_stack_put_frame_(&o, f);
    return o.length;
}

/* The stack's site key, written like snprintf: the frames before the host
 * frame and the host frame, each as a site names it, joined by " <- ". The
 * host's callers are no part of it. Never longer than the stack's text. */
ZEMBRIX_STACK_FN_ size_t zembrix_stack_key(const zembrix_stack *s, char *out, size_t size) {
    zembrix_stack_out_ o = zembrix_stack_open_(out, size);
    zembrix_stack_frame f;
    size_t at = 0, i;
    for (i = 0; i <= s->host && zembrix_stack_next(s, &at, &f); ++i) {
        if (i) zembrix_stack_put_(&o, ZEMBRIX_STACK_SEPARATOR, sizeof ZEMBRIX_STACK_SEPARATOR - 1);
        zembrix_stack_put_frame_(&o, &f);
    }
    return o.length;
}

/* How a person reads the stack, short: the host frame, then the library's
 * own call (frame 0), "HOST, through FRAME0" - e.g.
 * `catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f`.
 * Written like snprintf. */
ZEMBRIX_STACK_FN_ size_t zembrix_stack_summary(const zembrix_stack *s, char *out, size_t size) {
    zembrix_stack_out_ o = zembrix_stack_open_(out, size);
    zembrix_stack_put_frame_(&o, &s->host_frame);
    zembrix_stack_put_(&o, ", through ", 10);
    zembrix_stack_put_frame_(&o, &s->first);
    return o.length;
}

/* The short name where it would read as another site's (two sites of one
 * host frame and one library call into the hooks, apart in the library's
 * frames between): the host frame, then every library frame before it,
 * innermost first, "HOST, through FRAME0 <- FRAME1 <- ...": the key's own
 * frames, so no two sites share it, and the library path that tells them
 * apart is named. Written like snprintf. */
ZEMBRIX_STACK_FN_ size_t zembrix_stack_summary_full(const zembrix_stack *s, char *out, size_t size) {
    zembrix_stack_out_ o = zembrix_stack_open_(out, size);
    zembrix_stack_frame f;
    size_t at = 0, i;
    zembrix_stack_put_frame_(&o, &s->host_frame);
    zembrix_stack_put_(&o, ", through ", 10);
    for (i = 0; i < s->host && zembrix_stack_next(s, &at, &f); ++i) {
        if (i) zembrix_stack_put_(&o, ZEMBRIX_STACK_SEPARATOR, sizeof ZEMBRIX_STACK_SEPARATOR - 1);
        zembrix_stack_put_frame_(&o, &f);
    }
    return o.length;
}

/* Whether a frame reads as another does where a site names it. */
static int zembrix_stack_same_name_(const zembrix_stack_frame *a, const zembrix_stack_frame *b) {
    const int unknown = a->module_length == 1 && a->module[0] == '?';
    if (!zembrix_stack_same_module_(a, b)) return 0;
    return unknown || (a->offset == b->offset && a->symbol_length == b->symbol_length &&
                       memcmp(a->symbol, b->symbol, a->symbol_length) == 0);
}

/* Whether two stacks' short names (zembrix_stack_summary) read alike. */
ZEMBRIX_STACK_FN_ int zembrix_stack_summaries_alike(const zembrix_stack *a, const zembrix_stack *b) {
    return zembrix_stack_same_name_(&a->host_frame, &b->host_frame) && zembrix_stack_same_name_(&a->first, &b->first);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_STACK_H */
