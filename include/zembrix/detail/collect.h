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

#include <zembrix/detail/protocol.h>
#include <zembrix/detail/sites.h>

#ifndef ZEMBRIX_COLLECT_LINES_KEPT
#  define ZEMBRIX_COLLECT_LINES_KEPT 100
#endif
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

/* What one text of a check is (zembrix/detail/protocol.h reads it). */
enum {
    ZEMBRIX_COLLECT_OTHER = ZEMBRIX_PROTOCOL_KIND_OTHER,     /* not part of a leak report */
    ZEMBRIX_COLLECT_REFUSAL = ZEMBRIX_PROTOCOL_KIND_REFUSAL, /* a refused release: never part of a report */
    ZEMBRIX_COLLECT_START = ZEMBRIX_PROTOCOL_KIND_START,     /* "Memory Leak!\n" */
    ZEMBRIX_COLLECT_DETAIL = ZEMBRIX_PROTOCOL_KIND_DETAIL,   /* a detail line */
    ZEMBRIX_COLLECT_NOTE = ZEMBRIX_PROTOCOL_KIND_NOTE,       /* "Another N pointers ..." */
    ZEMBRIX_COLLECT_SUMMARY = ZEMBRIX_PROTOCOL_KIND_SUMMARY  /* "Memory leak detected!:..." */
};

typedef struct zembrix_collect {
    zembrix_sites check;    /* this check's sites */
    zembrix_sites *process; /* the process's too, or NULL */
    zembrix_sites_ref check_ref, process_ref;
    int have_ref; /* the refs name the last detail line's record */
    char *kept;   /* the kept lines and notes, one after another */
    size_t kept_used, kept_capacity;
    unsigned long lines_kept, lines_folded;
    int keeping;         /* the last detail line was kept: so are its notes */
    uint64_t named;      /* blocks the detail lines and notes named */
    int lost;            /* memory ran out: the figures are short */
    const char *context; /* the collector's, for the records of this check */
    const char *hint;
    char name[ZEMBRIX_PROTOCOL_DETAIL_BUFFER];
} zembrix_collect;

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
    zembrix_protocol_text read;
    const int kind = zembrix_protocol_read(text, &read);
    if (kind == ZEMBRIX_COLLECT_DETAIL) {
        zembrix_sites_record r;
        memset(&r, 0, sizeof r);
        /* Longer than any line of the library's (a text handed to a
         * collector's procedure by other code): kept cut, as the library
         * would have cut it, never past the name's buffer. */
        if (read.name_length >= sizeof c->name) {
            read.name_length = sizeof c->name - 1;
            read.cut = 1;
        }
        memcpy(c->name, read.name, read.name_length);
        c->name[read.name_length] = '\0';
        r.file = c->name;
        r.line = read.cut ? 0 : read.line;
        r.size = read.cut ? 0 : read.size;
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
    const zembrix_site *top[ZEMBRIX_SITES_SUMMARY_TOP];
    size_t listed = 0;
    if (size) out[0] = '\0';
    if (!sorted) return 0;
    for (i = 0; i < n && listed < ZEMBRIX_SITES_SUMMARY_TOP; ++i) {
        if (sorted[i]->suppressed_by) top[listed++] = sorted[i];
    }
    for (i = 0; i < n; ++i) {
        const zembrix_site *site = sorted[i];
        zembrix_stack stack;
        int written;
        if (!site->suppressed_by) continue;
        if (shown == ZEMBRIX_SITES_SUMMARY_TOP) {
            ++more;
            continue;
        }
        ++shown;
        if (site->key_ && zembrix_stack_read(site->file, strlen(site->file), &stack)) {
            char place[300];
            if (zembrix_sites_name_shared_(site, top, listed))
                (void)zembrix_stack_summary_full(&stack, place, sizeof place);
            else
                (void)zembrix_stack_summary(&stack, place, sizeof place);
            written = snprintf(line, sizeof line, "  %s: %llu block%s, %llu bytes, suppressed by %.200s\n", place,
                               (unsigned long long)site->blocks, site->blocks == 1 ? "" : "s",
                               (unsigned long long)site->bytes, site->suppressed_by);
        } else if (site->file) {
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
