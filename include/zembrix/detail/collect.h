/*
 * zembrix/detail/collect.h - what the GoogleTest listener, the at-exit check and
 * the fault sweep share to read a leak check's texts in bounded memory.
 * Included by those helpers and report.h, never by a user; C that also
 * compiles as C++, every function static.
 *
 * A collector reads the texts one check hands its warn and log procedures:
 * each located detail line ("File: NAME, line L, size S\n") and each
 * "Another N pointers ..." note is folded into a table of the check's sites
 * (and, when given, the process's table), and the first
 * ZEMBRIX_COLLECT_LINES_KEPT detail lines are kept as they came, with their
 * notes, for the collector's own text. The lines past those are counted
 * (lines_folded) and live on only in their sites, so what a collector holds
 * grows with the number of sites, never with the number of blocks. A check
 * whose count its detail lines do not name in full (the plain library
 * writes none) adds one record without a place for the rest, under the
 * collector's context: one site per context.
 *
 * ZEMBRIX_COLLECT_LINES_KEPT (define it before including any Zembrix
 * helper to change it, 0 or more): 100.
 *
 * The environment, read once for the process, when a collector first asks
 * (zembrix/detail/collect/settings.h), a relative path from the directory the
 * process started in:
 *   ZEMBRIX_REPORT_DIR    a directory: the collector writes its process
 *                         report there (zembrix/detail/sites.h names the file).
 *                         Unset or empty: nothing is written.
 *   ZEMBRIX_SUPPRESSIONS  a suppression file (zembrix/detail/sites.h's syntax).
 *                         Unset or empty: nothing is suppressed.
 *
 * Stale patterns are judged over the whole process (zembrix/detail/collect/tally.h).
 *
 * Threads: nothing here locks but the tally; the caller holds its own lock
 * around every call with a collector. Memory comes from the C library, never from
 * Zembrix, so the reading may run inside a check, under the library's lock.
 */
#ifndef ZEMBRIX_COLLECT_H
#define ZEMBRIX_COLLECT_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zembrix/detail/sites.h>

#ifndef ZEMBRIX_COLLECT_LINES_KEPT
#  define ZEMBRIX_COLLECT_LINES_KEPT 100
#endif
/* The located library's detail-line buffer: a line this long less its
 * terminator was cut there. */
#define ZEMBRIX_COLLECT_DETAIL_BUFFER 10240

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_COLLECT_FN_ static __attribute__((unused))
#else
#  define ZEMBRIX_COLLECT_FN_ static
#endif

#include <zembrix/detail/collect/tally.h>
#include <zembrix/detail/collect/settings.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one text of a check is. */
enum {
    ZEMBRIX_COLLECT_OTHER = 0, /* not part of a leak report */
    ZEMBRIX_COLLECT_REFUSAL,   /* a refused release: never part of a report */
    ZEMBRIX_COLLECT_START,     /* "Memory Leak!\n" */
    ZEMBRIX_COLLECT_DETAIL,    /* a detail line */
    ZEMBRIX_COLLECT_NOTE,      /* "Another N pointers ..." */
    ZEMBRIX_COLLECT_SUMMARY    /* "Memory leak detected!:..." */
};

typedef struct zembrix_collect_text_ {
    const char *name; /* a detail line's place text, not terminated */
    size_t name_length;
    long line;
    size_t size;
    int cut;          /* the line was cut at the library's buffer: no line, no size */
    long count;       /* a note's blocks */
} zembrix_collect_text_;

typedef struct zembrix_collect {
    zembrix_sites check;     /* this check's sites */
    zembrix_sites *process;  /* the process's too, or NULL */
    zembrix_sites_ref check_ref, process_ref;
    int have_ref;            /* the refs name the last detail line's record */
    char *kept;              /* the kept lines and notes, one after another */
    size_t kept_used, kept_capacity;
    unsigned long lines_kept, lines_folded;
    int keeping;             /* the last detail line was kept: so are its notes */
    uint64_t named;          /* blocks the detail lines and notes named */
    int lost;                /* memory ran out: the figures are short */
    const char *context;     /* the collector's, for the records of this check */
    const char *hint;
    char name[ZEMBRIX_COLLECT_DETAIL_BUFFER];
} zembrix_collect;

/* The digits that end at `end` (no further back than `start`), as a value
 * of at most `max`: the first digit, or NULL. */
ZEMBRIX_COLLECT_FN_ const char *zembrix_collect_number_(const char *start, const char *end, uint64_t max,
                                                        uint64_t *value) {
    const char *first = end, *at;
    uint64_t n = 0;
    while (first > start && first[-1] >= '0' && first[-1] <= '9') --first;
    if (first == end) return (const char *)0;
    for (at = first; at < end; ++at) {
        const uint64_t digit = (uint64_t)(*at - '0');
        if (n > (max - digit) / 10) return (const char *)0;
        n = n * 10 + digit;
    }
    *value = n;
    return first;
}

ZEMBRIX_COLLECT_FN_ int zembrix_collect_ends_(const char *start, const char *end, const char *tail) {
    const size_t n = strlen(tail);
    return (size_t)(end - start) >= n && memcmp(end - n, tail, n) == 0;
}

/* Tells what `text` is, and reads a detail line or a note into `out`. A
 * detail line is read from the end, since the place text may hold anything
 * (", line " among it). */
ZEMBRIX_COLLECT_FN_ int zembrix_collect_read_(const char *text, zembrix_collect_text_ *out) {
    static const char kShort[] = " pointers - same line, and size\n";
    static const char kLong[] = " pointers allocated - same line, and same size\n";
    memset(out, 0, sizeof *out);
    if (strncmp(text, "Wild pointer!\n", 14) == 0 || strncmp(text, "Attempt to free Null pointer", 28) == 0) {
        return ZEMBRIX_COLLECT_REFUSAL;
    }
    if (strcmp(text, "Memory Leak!\n") == 0) return ZEMBRIX_COLLECT_START;
    if (strncmp(text, "Memory leak detected!:", 22) == 0) return ZEMBRIX_COLLECT_SUMMARY;
    if (strncmp(text, "Another ", 8) == 0) {
        const char *end = text + 8;
        uint64_t n = 0;
        while (*end >= '0' && *end <= '9') ++end;
        if (strcmp(end, kShort) != 0 && strcmp(end, kLong) != 0) return ZEMBRIX_COLLECT_OTHER;
        if (!zembrix_collect_number_(text + 8, end, (uint64_t)LONG_MAX, &n) || n == 0) return ZEMBRIX_COLLECT_OTHER;
        out->count = (long)n;
        return ZEMBRIX_COLLECT_NOTE;
    }
    if (strncmp(text, "File: ", 6) == 0) {
        const char *name = text + 6, *end = text + strlen(text), *at;
        uint64_t size = 0, magnitude = 0;
        int negative;
        if (end == name || end[-1] != '\n') return ZEMBRIX_COLLECT_OTHER;
        out->name = name;
        if ((size_t)(end - text) == ZEMBRIX_COLLECT_DETAIL_BUFFER - 1) {
            out->name_length = (size_t)(end - 1 - name);
            out->cut = 1;
            return ZEMBRIX_COLLECT_DETAIL;
        }
        at = zembrix_collect_number_(name, end - 1, SIZE_MAX, &size);
        if (!at || !zembrix_collect_ends_(name, at, ", size ")) return ZEMBRIX_COLLECT_OTHER;
        at = zembrix_collect_number_(name, at - 7, (uint64_t)INT32_MAX + 1, &magnitude);
        if (!at) return ZEMBRIX_COLLECT_OTHER;
        negative = at > name && at[-1] == '-';
        if (negative) --at;
        if ((!negative && magnitude > INT32_MAX) || !zembrix_collect_ends_(name, at, ", line ")) {
            return ZEMBRIX_COLLECT_OTHER;
        }
        at -= 7;
        out->name_length = (size_t)(at - name);
        out->line = negative ? -(long)(magnitude - 1) - 1 : (long)magnitude;
        out->size = (size_t)size;
        return ZEMBRIX_COLLECT_DETAIL;
    }
    return ZEMBRIX_COLLECT_OTHER;
}

/* Starts a check's collection (the collector zeroed, or ended before). */
ZEMBRIX_COLLECT_FN_ void zembrix_collect_begin(zembrix_collect *c, zembrix_sites *process, const char *context,
                                               const char *hint) {
    zembrix_sites_init(&c->check);
    c->process = process;
    c->have_ref = 0;
    c->kept = (char *)0;
    c->kept_used = c->kept_capacity = 0;
    c->lines_kept = c->lines_folded = 0;
    c->keeping = 0;
    c->named = 0;
    c->lost = 0;
    c->context = context;
    c->hint = hint;
}

ZEMBRIX_COLLECT_FN_ void zembrix_collect_keep_(zembrix_collect *c, const char *text) {
    const size_t length = strlen(text);
    if (c->kept_capacity - c->kept_used < length + 1) {
        size_t capacity = c->kept_capacity ? c->kept_capacity : 1024;
        char *grown;
        while (capacity - c->kept_used < length + 1) capacity *= 2;
        grown = (char *)(realloc)(c->kept, capacity);
        if (!grown) {
            c->lost = 1;
            return;
        }
        c->kept = grown;
        c->kept_capacity = capacity;
    }
    memcpy(c->kept + c->kept_used, text, length + 1);
    c->kept_used += length;
}

ZEMBRIX_COLLECT_FN_ void zembrix_collect_add_(zembrix_collect *c, const zembrix_sites_record *r) {
    if (zembrix_sites_add(&c->check, r, &c->check_ref) != 0) c->lost = 1;
    if (c->process && zembrix_sites_add(c->process, r, &c->process_ref) != 0) c->lost = 1;
}

/* Reads one text of the check. Gives back what it was (ZEMBRIX_COLLECT_*):
 * the caller passes on a refusal and whatever is OTHER, as it would have
 * without a collector. */
ZEMBRIX_COLLECT_FN_ int zembrix_collect_text(zembrix_collect *c, const char *text) {
    zembrix_collect_text_ read;
    const int kind = zembrix_collect_read_(text, &read);
    if (kind == ZEMBRIX_COLLECT_DETAIL) {
        zembrix_sites_record r;
        memset(&r, 0, sizeof r);
        memcpy(c->name, read.name, read.name_length);
        c->name[read.name_length] = '\0';
        r.file = c->name;
        r.line = read.line;
        r.size = read.size;
        r.blocks = 1;
        r.placed = !read.cut;
        r.cut = read.cut;
        r.context = c->context;
        r.hint = c->hint;
        zembrix_collect_add_(c, &r);
        c->have_ref = !c->lost;
        c->named += 1;
        c->keeping = c->lines_kept < ZEMBRIX_COLLECT_LINES_KEPT;
        if (c->keeping) {
            ++c->lines_kept;
            zembrix_collect_keep_(c, text);
        } else {
            ++c->lines_folded;
        }
    } else if (kind == ZEMBRIX_COLLECT_NOTE) {
        if (c->have_ref) {
            (void)zembrix_sites_adjust(&c->check, &c->check_ref, read.count);
            if (c->process) (void)zembrix_sites_adjust(c->process, &c->process_ref, read.count);
        }
        c->named += (uint64_t)read.count;
        if (c->keeping) zembrix_collect_keep_(c, text);
    }
    return kind;
}

/* Ends the check that found `count` blocks: the blocks its lines did not
 * name become one record without a place. */
ZEMBRIX_COLLECT_FN_ void zembrix_collect_end(zembrix_collect *c, long count) {
    if (count > 0 && (uint64_t)count > c->named) {
        zembrix_sites_record r;
        memset(&r, 0, sizeof r);
        r.blocks = (long)((uint64_t)count - c->named);
        r.context = c->context;
        r.hint = c->hint;
        zembrix_collect_add_(c, &r);
        c->named = (uint64_t)count;
    }
    c->have_ref = 0;
}

/* The blocks of the check's sites that no pattern suppressed (all of them
 * where `s` is NULL); marks the suppressed ones, and adds each pattern's
 * blocks to the process's tally. */
ZEMBRIX_COLLECT_FN_ uint64_t zembrix_collect_unsuppressed(zembrix_collect *c, zembrix_sites_suppressions *s) {
    const zembrix_site **sorted;
    size_t n, i;
    uint64_t blocks = 0;
    if (s) {
        if (zembrix_sites_suppress(&c->check, s) != 0) c->lost = 1;
        zembrix_tally_add(s);
    }
    n = zembrix_sites_sorted(&c->check, &sorted);
    if (!sorted) return c->named;
    for (i = 0; i < n; ++i) {
        if (!sorted[i]->suppressed_by) blocks += sorted[i]->blocks;
    }
    return blocks;
}

/* The check's summary by site, from the C library's heap (the caller frees
 * it), or NULL when memory ran out. */
ZEMBRIX_COLLECT_FN_ char *zembrix_collect_summary(zembrix_collect *c) {
    long length = zembrix_sites_summary(&c->check, (char *)0, 0);
    char *text;
    if (length < 0) return (char *)0;
    text = (char *)(malloc)((size_t)length + 1);
    if (text && zembrix_sites_summary(&c->check, text, (size_t)length + 1) != length) {
        (free)(text);
        return (char *)0;
    }
    return text;
}

/* Lines for the check's suppressed sites, largest first (at most
 * ZEMBRIX_SITES_SUMMARY_TOP, then how many more), each naming its pattern;
 * written like snprintf (the full length given back). */
ZEMBRIX_COLLECT_FN_ size_t zembrix_collect_suppressed(zembrix_collect *c, char *out, size_t size) {
    const zembrix_site **sorted;
    const size_t n = zembrix_sites_sorted(&c->check, &sorted);
    size_t i, shown = 0, more = 0, length = 0;
    char line[600];
    if (size) out[0] = '\0';
    if (!sorted) return 0;
    for (i = 0; i < n; ++i) {
        const zembrix_site *site = sorted[i];
        int written;
        if (!site->suppressed_by) continue;
        if (shown == ZEMBRIX_SITES_SUMMARY_TOP) {
            ++more;
            continue;
        }
        ++shown;
        if (site->file) {
            written = snprintf(line, sizeof line, "  %.300s:%ld: %llu block%s, %llu bytes, suppressed by %.200s\n",
                               site->file, site->line, (unsigned long long)site->blocks, site->blocks == 1 ? "" : "s",
                               (unsigned long long)site->bytes, site->suppressed_by);
        } else {
            written = snprintf(line, sizeof line, "  (no place): %llu block%s, suppressed by %.200s\n",
                               (unsigned long long)site->blocks, site->blocks == 1 ? "" : "s", site->suppressed_by);
        }
        if (written < 0) continue;
        if ((size_t)written >= sizeof line) written = (int)sizeof line - 1;
        if (length + (size_t)written < size) memcpy(out + length, line, (size_t)written + 1);
        length += (size_t)written;
    }
    if (more) {
        int written = snprintf(line, sizeof line, "  ... and %lu more suppressed site%s\n", (unsigned long)more,
                               more == 1 ? "" : "s");
        if (written > 0) {
            if (length + (size_t)written < size) memcpy(out + length, line, (size_t)written + 1);
            length += (size_t)written;
        }
    }
    return length;
}

/* Releases what the check's collection holds. */
ZEMBRIX_COLLECT_FN_ void zembrix_collect_finish(zembrix_collect *c) {
    zembrix_sites_free(&c->check);
    (free)(c->kept);
    c->kept = (char *)0;
    c->kept_used = c->kept_capacity = 0;
}

/* What a collector's report says besides its sites: this process (sites.h
 * fills in its name and id), and the library the including file is built
 * for. */
ZEMBRIX_COLLECT_FN_ zembrix_sites_info zembrix_collect_info(const char *collector, const zembrix_sites_suppressions *s,
                                                            unsigned long refusals) {
    zembrix_sites_info info;
    memset(&info, 0, sizeof info);
    info.pid = -1;
    info.collector = collector;
#ifdef ZEMBRIX_LOCATED
    info.library = "located";
#else
    info.library = "plain";
#endif
    info.suppressions = s;
    info.refusals = refusals;
    return info;
}

/* ---- the environment */

/* Loads the suppression file ZEMBRIX_SUPPRESSIONS names, and enters its
 * patterns in the process's tally: 0 when none is named, 1 when loaded, -1
 * with `error` when it cannot be read or a line is malformed. */
ZEMBRIX_COLLECT_FN_ int zembrix_collect_suppressions(zembrix_sites_suppressions *s, char *error, size_t size) {
    const char *path = zembrix_collect_suppressions_path();
    memset(s, 0, sizeof *s);
    if (!path) return 0;
    if (zembrix_sites_load_suppressions(s, path, error, size) != 0) return -1;
    zembrix_tally_enter(s);
    return 1;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_COLLECT_H */
