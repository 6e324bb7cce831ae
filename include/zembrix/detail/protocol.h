/*
 * zembrix/detail/protocol.h - the texts the libraries hand their warn and log
 * procedures, and the readers of them. The libraries format their texts
 * from the pieces here, and every collector (zembrix/detail/collect.h,
 * zembrix/report.h, zembrix/detail/sites/refusals.h) reads them with the
 * functions here, so that writer and readers cannot drift apart. Internal;
 * C that compiles as C99 and as C++11 on, every function static, no memory
 * taken, nothing used but the C library.
 *
 * The library's texts:
 *   a refusal:    ZEMBRIX_PROTOCOL_WILD_WARNING or ZEMBRIX_PROTOCOL_NULL_WARNING,
 *                 then, from the located library, "At: FILE: Line L\n"; the
 *                 whole in ZEMBRIX_PROTOCOL_WARNING_BUFFER bytes, cut there.
 *   the start of a located check's report: "Memory Leak!\n".
 *   a detail line: "File: NAME, line L, size S\n" (L an int32_t, S a size_t),
 *                 in ZEMBRIX_PROTOCOL_DETAIL_BUFFER bytes: a line that fills
 *                 them (a very long NAME) is cut there and keeps its line end.
 *   a fold note:  "Another N pointers - same line, and size\n" after the
 *                 detail line whose neighbours it folds, or "Another N pointers
 *                 allocated - same line, and same size\n" at the end of the walk.
 *   the summary:  "Memory leak detected!:\n..." for people to read.
 * The helpers' texts a collector reads besides:
 *   a heading:    "Zembrix: WHAT: N block was|N blocks were still allocated
 *                 WHEN (now released)\n"
 *   the cut note: "Zembrix: (the rest of the report was lost: no memory to hold it)\n"
 *
 * A cut name that is a stacked place (zembrix/detail/sites/stack.h) is read
 * as its complete frames, the frame the cut left partial dropped, so that
 * it keys as the same stack whole would (no path, no address in the key).
 *
 * Figures out of range: a figure is read only where its field holds it (a
 * detail line's line in an int32_t and its size in a size_t, a note's or a
 * heading's count in a long, a refusal's line in an int32_t). A detail line,
 * note or heading with a figure past that is no text of its shape, never
 * one with the figure cut down; a refusal stays a refusal, its place without
 * a line.
 */
#ifndef ZEMBRIX_PROTOCOL_H
#define ZEMBRIX_PROTOCOL_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zembrix/detail/sites/stack.h>

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_PROTOCOL_FN_ static __attribute__((unused))
#else
#  define ZEMBRIX_PROTOCOL_FN_ static
#endif

/* ---- the texts */

/* The buffers the library formats into, terminator included. */
#define ZEMBRIX_PROTOCOL_DETAIL_BUFFER 10240
#define ZEMBRIX_PROTOCOL_WARNING_BUFFER 1024
#define ZEMBRIX_PROTOCOL_NOTE_BUFFER 100
#define ZEMBRIX_PROTOCOL_SUMMARY_BUFFER 1024

/* A refusal is told by how its warning begins. */
#define ZEMBRIX_PROTOCOL_WILD "Wild pointer!\n"
#define ZEMBRIX_PROTOCOL_WILD_WARNING \
  ZEMBRIX_PROTOCOL_WILD "Not allocated, or freed already\nAttempt made to free it - ignored.\n"
#define ZEMBRIX_PROTOCOL_NULL "Attempt to free Null pointer"
#define ZEMBRIX_PROTOCOL_NULL_WARNING ZEMBRIX_PROTOCOL_NULL " - ignored.\n"
/* The located library's place after either: "At: FILE: Line L\n". */
#define ZEMBRIX_PROTOCOL_PLACE "At: "
#define ZEMBRIX_PROTOCOL_PLACE_LINE ": Line "

#define ZEMBRIX_PROTOCOL_START "Memory Leak!\n"
#define ZEMBRIX_PROTOCOL_SUMMARY "Memory leak detected!:"

/* The detail line, in its order: FILE NAME LINE L SIZE S END. */
#define ZEMBRIX_PROTOCOL_DETAIL_FILE "File: "
#define ZEMBRIX_PROTOCOL_DETAIL_LINE ", line "
#define ZEMBRIX_PROTOCOL_DETAIL_SIZE ", size "
#define ZEMBRIX_PROTOCOL_DETAIL_END "\n"

/* The fold notes: NOTE N, then one of the two endings. */
#define ZEMBRIX_PROTOCOL_NOTE "Another "
#define ZEMBRIX_PROTOCOL_NOTE_REPEATS " pointers - same line, and size\n"
#define ZEMBRIX_PROTOCOL_NOTE_LAST " pointers allocated - same line, and same size\n"

/* The helpers' headings: HEADING WHAT ": " N ONE|MANY STILL WHEN END. */
#define ZEMBRIX_PROTOCOL_HEADING "Zembrix: "
#define ZEMBRIX_PROTOCOL_HEADING_ONE " block was"
#define ZEMBRIX_PROTOCOL_HEADING_MANY " blocks were"
#define ZEMBRIX_PROTOCOL_HEADING_STILL " still allocated"
#define ZEMBRIX_PROTOCOL_HEADING_END " (now released)"
#define ZEMBRIX_PROTOCOL_CUT "Zembrix: (the rest of the report"
#define ZEMBRIX_PROTOCOL_CUT_NOTE ZEMBRIX_PROTOCOL_CUT " was lost: no memory to hold it)\n"

/* The length of a text macro, without its terminator. */
#define ZEMBRIX_PROTOCOL_LENGTH_(text) (sizeof(text) - 1)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the readers */

/* What one text of a check is. */
enum {
    ZEMBRIX_PROTOCOL_KIND_OTHER = 0, /* none of the library's report */
    ZEMBRIX_PROTOCOL_KIND_REFUSAL,   /* a refused release: never part of a report */
    ZEMBRIX_PROTOCOL_KIND_START,     /* "Memory Leak!\n" */
    ZEMBRIX_PROTOCOL_KIND_DETAIL,    /* a detail line */
    ZEMBRIX_PROTOCOL_KIND_NOTE,      /* a fold note */
    ZEMBRIX_PROTOCOL_KIND_SUMMARY    /* "Memory leak detected!:..." */
};

/* The kinds of refusal. */
enum { ZEMBRIX_PROTOCOL_REFUSED_WILD = 0, ZEMBRIX_PROTOCOL_REFUSED_NULL = 1 };

/* A detail line or a note, as read. */
typedef struct zembrix_protocol_text {
    const char *name; /* a detail line's place text, not terminated */
    size_t name_length;
    long line;
    size_t size;
    int cut;    /* the line was cut at the library's buffer: no line, no size */
    long count; /* a note's blocks */
} zembrix_protocol_text;

/* A refusal's place, as read. */
typedef struct zembrix_protocol_place {
    const char *name; /* into the warning, not terminated */
    size_t name_length;
    long line; /* 0 where none is known or it is below 1 */
    int cut;   /* cut at the library's buffer: no line */
} zembrix_protocol_place;

/* The digits that end at `end` (no further back than `start`), as a value
 * of at most `max`: the first digit, or NULL (no digit, or past `max`). */
ZEMBRIX_PROTOCOL_FN_ const char *zembrix_protocol_number_(const char *start, const char *end, uint64_t max,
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

/* Whether the bytes from `start` to `end` end with `tail`. */
ZEMBRIX_PROTOCOL_FN_ int zembrix_protocol_ends_(const char *start, const char *end, const char *tail) {
    const size_t n = strlen(tail);
    return (size_t)(end - start) >= n && memcmp(end - n, tail, n) == 0;
}

/* Which kind (ZEMBRIX_PROTOCOL_REFUSED_*) of refusal `text` warns of, or -1. */
ZEMBRIX_PROTOCOL_FN_ int zembrix_protocol_refusal_kind(const char *text) {
    if (!text) return -1;
    if (strncmp(text, ZEMBRIX_PROTOCOL_WILD, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_WILD)) == 0) {
        return ZEMBRIX_PROTOCOL_REFUSED_WILD;
    }
    if (strncmp(text, ZEMBRIX_PROTOCOL_NULL, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_NULL)) == 0) {
        return ZEMBRIX_PROTOCOL_REFUSED_NULL;
    }
    return -1;
}

/* Reads the place a refusal warning ends with: 0 where it names none. Read
 * from the end, as the name may hold anything (": Line " among it). */
ZEMBRIX_PROTOCOL_FN_ int zembrix_protocol_refusal_place(const char *text, zembrix_protocol_place *out) {
    const char *at = strstr(text, "\n" ZEMBRIX_PROTOCOL_PLACE), *name, *end, *digits;
    const size_t tail = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_PLACE_LINE);
    uint64_t line = 0;
    int negative;
    memset(out, 0, sizeof *out);
    if (!at) return 0;
    name = at + 1 + ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_PLACE);
    end = name + strlen(name);
    out->name = name;
    if ((size_t)(end - text) == ZEMBRIX_PROTOCOL_WARNING_BUFFER - 1 && end > name && end[-1] == '\n') {
        /* Cut at the library's buffer: no line is left to read, and a
         * stack keeps its complete frames. */
        out->name_length = zembrix_stack_cut_length(name, (size_t)(end - 1 - name));
        out->cut = 1;
        return 1;
    }
    if (end == name || end[-1] != '\n') return 0;
    digits = end - 1;
    while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == end - 1) return 0;
    negative = digits > name && digits[-1] == '-';
    if ((size_t)(digits - negative - name) < tail ||
        memcmp(digits - negative - tail, ZEMBRIX_PROTOCOL_PLACE_LINE, tail) != 0) {
        return 0;
    }
    out->name_length = (size_t)(digits - negative - tail - name);
    /* A line below 1, or past any the library writes: no line. */
    if (!negative && zembrix_protocol_number_(digits, end - 1, (uint64_t)INT32_MAX, &line)) out->line = (long)line;
    return 1;
}

/* Tells what `text` is, and reads a detail line or a note into `out`. A
 * detail line is read from the end, since the place text may hold anything
 * (", line " among it); one of exactly the buffer's length less its
 * terminator cannot be told from a cut one, so it is read as cut: a record
 * never names a line and size that may belong to the name. */
ZEMBRIX_PROTOCOL_FN_ int zembrix_protocol_read(const char *text, zembrix_protocol_text *out) {
    static const size_t kFile = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_FILE);
    static const size_t kNote = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_NOTE);
    memset(out, 0, sizeof *out);
    if (zembrix_protocol_refusal_kind(text) >= 0) return ZEMBRIX_PROTOCOL_KIND_REFUSAL;
    if (strcmp(text, ZEMBRIX_PROTOCOL_START) == 0) return ZEMBRIX_PROTOCOL_KIND_START;
    if (strncmp(text, ZEMBRIX_PROTOCOL_SUMMARY, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_SUMMARY)) == 0) {
        return ZEMBRIX_PROTOCOL_KIND_SUMMARY;
    }
    if (strncmp(text, ZEMBRIX_PROTOCOL_NOTE, kNote) == 0) {
        const char *end = text + kNote;
        uint64_t n = 0;
        while (*end >= '0' && *end <= '9') ++end;
        if (strcmp(end, ZEMBRIX_PROTOCOL_NOTE_REPEATS) != 0 && strcmp(end, ZEMBRIX_PROTOCOL_NOTE_LAST) != 0) {
            return ZEMBRIX_PROTOCOL_KIND_OTHER;
        }
        if (!zembrix_protocol_number_(text + kNote, end, (uint64_t)LONG_MAX, &n) || n == 0) {
            return ZEMBRIX_PROTOCOL_KIND_OTHER;
        }
        out->count = (long)n;
        return ZEMBRIX_PROTOCOL_KIND_NOTE;
    }
    if (strncmp(text, ZEMBRIX_PROTOCOL_DETAIL_FILE, kFile) == 0) {
        static const size_t kLine = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_LINE);
        static const size_t kSize = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_SIZE);
        static const size_t kEnd = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_END);
        const char *name = text + kFile, *end = text + strlen(text), *at;
        uint64_t size = 0, magnitude = 0;
        int negative;
        if (!zembrix_protocol_ends_(name, end, ZEMBRIX_PROTOCOL_DETAIL_END)) return ZEMBRIX_PROTOCOL_KIND_OTHER;
        out->name = name;
        if ((size_t)(end - text) == ZEMBRIX_PROTOCOL_DETAIL_BUFFER - 1) {
            out->name_length = zembrix_stack_cut_length(name, (size_t)(end - kEnd - name));
            out->cut = 1;
            return ZEMBRIX_PROTOCOL_KIND_DETAIL;
        }
        at = zembrix_protocol_number_(name, end - kEnd, SIZE_MAX, &size);
        if (!at || !zembrix_protocol_ends_(name, at, ZEMBRIX_PROTOCOL_DETAIL_SIZE)) return ZEMBRIX_PROTOCOL_KIND_OTHER;
        at = zembrix_protocol_number_(name, at - kSize, (uint64_t)INT32_MAX + 1, &magnitude);
        if (!at) return ZEMBRIX_PROTOCOL_KIND_OTHER;
        negative = at > name && at[-1] == '-';
        if (negative) --at;
        if ((!negative && magnitude > INT32_MAX) || !zembrix_protocol_ends_(name, at, ZEMBRIX_PROTOCOL_DETAIL_LINE)) {
            return ZEMBRIX_PROTOCOL_KIND_OTHER;
        }
        at -= kLine;
        out->name_length = (size_t)(at - name);
        out->line = negative ? -(long)(magnitude - 1) - 1 : (long)magnitude;
        out->size = (size_t)size;
        return ZEMBRIX_PROTOCOL_KIND_DETAIL;
    }
    return ZEMBRIX_PROTOCOL_KIND_OTHER;
}

/* A heading's count, its first line read from the end (WHAT may hold
 * anything, WHEN is the helpers' own words), and the length of its WHAT;
 * -1 for a text of another shape. The count is the number before the last
 * " still allocated" (a word of its own) before the closing " (now released)". */
ZEMBRIX_PROTOCOL_FN_ long zembrix_protocol_heading(const char *text, size_t *what_length) {
    static const size_t kStill = ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING_STILL);
    const char *start = text + ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING), *end, *at, *word;
    uint64_t n = 0;
    if (strncmp(text, ZEMBRIX_PROTOCOL_HEADING, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING)) != 0) return -1;
    end = strchr(start, '\n');
    if (!end || !zembrix_protocol_ends_(start, end, ZEMBRIX_PROTOCOL_HEADING_END)) return -1;
    end -= ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING_END);
    if ((size_t)(end - start) < kStill) return -1;
    at = end - kStill;
    while (at > start && memcmp(at, ZEMBRIX_PROTOCOL_HEADING_STILL, kStill) != 0) --at;
    if (memcmp(at, ZEMBRIX_PROTOCOL_HEADING_STILL, kStill) != 0) return -1;
    if (at + kStill != end && at[kStill] != ' ') return -1;
    word = zembrix_protocol_ends_(start, at, ZEMBRIX_PROTOCOL_HEADING_MANY)
               ? at - ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING_MANY)
           : zembrix_protocol_ends_(start, at, ZEMBRIX_PROTOCOL_HEADING_ONE)
               ? at - ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING_ONE)
               : (const char *)0;
    if (!word) return -1;
    word = zembrix_protocol_number_(start, word, (uint64_t)LONG_MAX, &n);
    if (!word || !zembrix_protocol_ends_(start, word, ": ")) return -1;
    *what_length = (size_t)(word - 2 - start);
    return (long)n;
}

/* Whether `text` is the note of a report cut short for want of memory. */
ZEMBRIX_PROTOCOL_FN_ int zembrix_protocol_cut_note(const char *text) {
    return strncmp(text, ZEMBRIX_PROTOCOL_CUT, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_CUT)) == 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_PROTOCOL_H */
