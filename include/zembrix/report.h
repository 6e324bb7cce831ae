/*
 * zembrix/report.h - leak reports a CI service can read: the leak check's
 * detail lines collected into records, written as JSON or as SARIF 2.1.0
 * (which code-scanning services show at each leak's source line).
 *
 *   #define ZEMBRIX_REPORT_IMPLEMENTATION   // in exactly one source file
 *   #include <zembrix/report.h>
 *
 *   SetZembrixLogProc(zembrix_report_log);   // or name it to the fault
 *   ...                                      // sweep or the GoogleTest
 *   ZembrixCheckAndFree();                   // listener as their log
 *   FILE *out = fopen("leaks.sarif", "w");
 *   zembrix_report_write_sarif(out);
 *
 * zembrix_report_log is a log procedure: it reads each text the library
 * (or the sweep, or the listener) hands it, by the whole of its shape, and
 * ignores any text of another shape. The texts it reads:
 *
 *   "File: NAME, line L, size S\n"  the located library's detail line: a
 *       record. Read from the end, since NAME may hold anything (", line "
 *       included). The library writes it into a buffer of
 *       ZEMBRIX_REPORT_DETAIL_BUFFER bytes; a line that fills it (a very long
 *       NAME) is cut there, and gives a record with the start of the name and
 *       no line or size. A line of exactly that length cannot be told from a
 *       cut one, so it is read as cut: a record never names a line and size
 *       that may belong to the name.
 *   "Another N pointers - same line, and size\n" and
 *   "Another N pointers allocated - same line, and same size\n"
 *       the notes that fold N neighbours into the record before them.
 *   "Zembrix: WHAT: N block was|N blocks were still allocated WHEN (now released)\n"
 *       a heading of the sweep, the listener or zembrix_report_check. WHAT
 *       may hold anything (a file name, say); the count is read from the
 *       end, at the last " still allocated" before the closing
 *       " (now released)". The heading is the context of the records of the
 *       report that follows it, up to its count; where the detail lines name
 *       fewer blocks than it counts (the plain library writes none), one
 *       record without a place, put before them, stands for the rest.
 *   "Memory Leak!\n"  the start of a check's report. Straight after a
 *       heading, that heading's report; anywhere else, a check with no
 *       heading of its own, whose records have no context.
 *
 * The library's warnings of refused releases ("Wild pointer!...",
 * "Attempt to free Null pointer...") are never records, whichever thread
 * sends them and whenever (with zembrix_report_log named as the warn
 * procedure too); nor is the summary.
 *
 * zembrix_report_check() runs ZembrixCheckAndFree with zembrix_report_log
 * as the log procedure (and leaves it set: the library has no getter) and
 * records what it found under a heading of its own ("Zembrix: leak check:
 * ..."), in the plain library as one record without a place holding the
 * count. Gives back the check's count.
 *
 * SARIF: a result has a location only where the record names a real file
 * and a line of 1 or more (not the line-0 places of zembrix/new.h, not an
 * empty name or "(null)", not a cut name). The location's URI is a relative
 * reference for a relative name and a "file:///" URI for an absolute one
 * ("/", "\" or a drive letter first), '\' written as '/', percent-encoded:
 * every colon but a drive letter's is encoded (no segment reads as a
 * scheme), and leading separators stand for one root (a "//host" or
 * "\\host" name never becomes a URI naming a host).
 *
 * Threads: every function here may be called from any thread at any time;
 * they share one lock, which the header builds itself. The log procedure
 * runs while the library holds its lock; it takes its memory from the C
 * library, never from Zembrix. zembrix_report_check must not run on two
 * threads at once (ZembrixCheckAndFree releases every block anyway).
 * Records are kept until zembrix_report_clear(). The array
 * zembrix_report_records gives is valid until the next call of any function
 * here, from any thread: read it where nothing can log, or use the writers,
 * which hold the lock while they write.
 *
 * Needs GCC or Clang (their __atomic built-ins) or MSVC (Interlocked
 * functions); nothing beyond the C library (and, on Windows, kernel32).
 */
#ifndef ZEMBRIX_REPORT_H
#define ZEMBRIX_REPORT_H

#include <stddef.h>
#include <stdio.h>

#include <zembrix.h>

/* The located library's detail-line buffer (its leak check's), in bytes. */
#define ZEMBRIX_REPORT_DETAIL_BUFFER 10240

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembrix_leak_record {
    const char *file;    /* as the report wrote it; NULL where no place is known */
    long line;           /* 0 where unknown */
    size_t size;         /* bytes of each block; 0 where unknown */
    long folded;         /* blocks folded into this line, after the one it names */
    int placed;          /* file, line and size are known */
    int cut;             /* the detail line was cut short: file is the start of the name */
    const char *context; /* the heading the record came under, one line, or NULL */
} zembrix_leak_record;

void zembrix_report_log(const char *text);
int zembrix_report_check(void);
/* The records so far, in report order; valid until the next call of any
 * function here, from any thread. */
size_t zembrix_report_records(const zembrix_leak_record **records);
void zembrix_report_clear(void);
/* Give back 0, or -1 when writing failed. */
int zembrix_report_write_json(FILE *out);
int zembrix_report_write_sarif(FILE *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_REPORT_H */

/* ------------------------------------------------------ implementation */
#if defined(ZEMBRIX_REPORT_IMPLEMENTATION) && !defined(ZEMBRIX_REPORT_IMPLEMENTED)
#define ZEMBRIX_REPORT_IMPLEMENTED
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* The lock: a word swapped to 1 by its taker, spun on with a yield. */
#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_REPORT_SWAP_(word, value) __atomic_exchange_n(&(word), (value), __ATOMIC_ACQUIRE)
#  define ZEMBRIX_REPORT_PEEK_(word) __atomic_load_n(&(word), __ATOMIC_RELAXED)
#  define ZEMBRIX_REPORT_DROP_(word) __atomic_store_n(&(word), 0, __ATOMIC_RELEASE)
#elif defined(_MSC_VER)
#  include <intrin.h>
#  define ZEMBRIX_REPORT_SWAP_(word, value) _InterlockedExchange(&(word), (value))
#  define ZEMBRIX_REPORT_PEEK_(word) _InterlockedCompareExchange(&(word), 0, 0)
#  define ZEMBRIX_REPORT_DROP_(word) ((void)_InterlockedExchange(&(word), 0))
#else
#  error "zembrix/report.h needs GCC, Clang or MSVC atomics"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* As <windows.h> declares it, without the rest of <windows.h>. */
__declspec(dllimport) int __stdcall SwitchToThread(void);
#  define ZEMBRIX_REPORT_YIELD_() ((void)SwitchToThread())
#else
#  include <sched.h>
#  define ZEMBRIX_REPORT_YIELD_() ((void)sched_yield())
#endif

static volatile long zembrix_report_lock_word_;

static void zembrix_report_lock_(void) {
    while (ZEMBRIX_REPORT_SWAP_(zembrix_report_lock_word_, 1) != 0) {
        while (ZEMBRIX_REPORT_PEEK_(zembrix_report_lock_word_) != 0) ZEMBRIX_REPORT_YIELD_();
    }
}
static void zembrix_report_unlock_(void) { ZEMBRIX_REPORT_DROP_(zembrix_report_lock_word_); }

/* Everything below the lock. The C library's allocator is called under
 * parenthesised names: zembrix/replace.h, if included, must not route them
 * (the log procedure runs under the library's lock). */
static struct {
    zembrix_leak_record *records;
    size_t count, capacity;
    char **headings;      /* every heading read, owned: records point into them */
    size_t headings_count;
    const char *context;  /* the open heading: its report's records get it */
    size_t rest;          /* 1 + the index of its record for the blocks not named yet; 0: none */
    int awaiting;         /* the open heading's report has not begun */
    int can_fold;         /* the last record is a detail line of the report running */
} zembrix_report_;

static char *zembrix_report_copy_(const char *text, size_t length) {
    char *copy = (char *)(malloc)(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

static zembrix_leak_record *zembrix_report_add_(void) {
    zembrix_leak_record *record;
    if (zembrix_report_.count == zembrix_report_.capacity) {
        size_t capacity = zembrix_report_.capacity ? 2 * zembrix_report_.capacity : 16;
        zembrix_leak_record *grown = (zembrix_leak_record *)(realloc)(
            zembrix_report_.records, capacity * sizeof *grown);
        if (!grown) return (zembrix_leak_record *)0;
        zembrix_report_.records = grown;
        zembrix_report_.capacity = capacity;
    }
    record = &zembrix_report_.records[zembrix_report_.count++];
    memset(record, 0, sizeof *record);
    record->context = zembrix_report_.context;
    return record;
}

/* `blocks` of the open heading's count were named: its record for the rest
 * shrinks, and goes once it stands for none. */
static void zembrix_report_named_(long blocks) {
    zembrix_leak_record *rest;
    if (!zembrix_report_.rest) return;
    rest = &zembrix_report_.records[zembrix_report_.rest - 1];
    if (blocks <= rest->folded) {
        rest->folded -= blocks;
        return;
    }
    memmove(rest, rest + 1, (zembrix_report_.count - zembrix_report_.rest) * sizeof *rest);
    --zembrix_report_.count;
    zembrix_report_.rest = 0;
}

/* The open heading's report is over: whatever it counted and no detail
 * line named stays in its record for the rest. */
static void zembrix_report_close_(void) {
    zembrix_report_.context = (const char *)0;
    zembrix_report_.rest = 0;
    zembrix_report_.awaiting = 0;
    zembrix_report_.can_fold = 0;
}

/* Keeps the first line of `text` as a heading; NULL if there was no room. */
static const char *zembrix_report_keep_heading_(const char *text) {
    char **grown = (char **)(realloc)(zembrix_report_.headings,
                                      (zembrix_report_.headings_count + 1) * sizeof *grown);
    char *heading;
    if (!grown) return (const char *)0;
    zembrix_report_.headings = grown;
    heading = zembrix_report_copy_(text, strcspn(text, "\n"));
    if (heading) zembrix_report_.headings[zembrix_report_.headings_count++] = heading;
    return heading;
}

/* Opens a heading whose report is to name `blocks` blocks. */
static void zembrix_report_open_(const char *text, long blocks) {
    zembrix_report_close_();
    zembrix_report_.context = zembrix_report_keep_heading_(text);
    zembrix_report_.awaiting = 1;
    if (blocks > 0) {
        zembrix_leak_record *rest = zembrix_report_add_();
        if (rest) {
            rest->folded = blocks - 1;
            zembrix_report_.rest = zembrix_report_.count;
        }
    }
}

/* The decimal digits that end at `end` (exclusive), found no further back
 * than `start`, as a number no larger than `max`: gives back where they
 * begin, or NULL when there are none or they make a larger number. */
static const char *zembrix_report_number_before_(const char *start, const char *end, uint64_t max,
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

/* Whether the text that ends at `end` ends with `tail`, no further back
 * than `start`. */
static int zembrix_report_ends_with_(const char *start, const char *end, const char *tail) {
    const size_t n = strlen(tail);
    return (size_t)(end - start) >= n && memcmp(end - n, tail, n) == 0;
}

/* A record for a detail line of the report running. */
static zembrix_leak_record *zembrix_report_add_detail_(void) {
    zembrix_leak_record *record;
    zembrix_report_.awaiting = 0;
    /* An open heading whose count is all named has no more detail lines:
     * this one is another check's. */
    if (zembrix_report_.context && !zembrix_report_.rest) zembrix_report_close_();
    record = zembrix_report_add_();
    zembrix_report_.can_fold = record != (zembrix_leak_record *)0;
    if (!record) return record;
    zembrix_report_named_(1); /* may take out the record for the rest, before this one */
    return &zembrix_report_.records[zembrix_report_.count - 1];
}

/* "File: NAME, line L, size S\n" (L in 32 bits, S in a size_t), read from
 * the end; or the same cut at the library's buffer, which keeps the start
 * of NAME and the line end. Any other text after "File: " is no record. */
static void zembrix_report_detail_(const char *text) {
    const char *name = text + 6, *end = text + strlen(text), *at = (const char *)0;
    uint64_t size = 0, magnitude = 0;
    int negative = 0;
    zembrix_leak_record *record;
    if (end == name || end[-1] != '\n') return;
    if ((size_t)(end - text) != ZEMBRIX_REPORT_DETAIL_BUFFER - 1) {
        at = zembrix_report_number_before_(name, end - 1, SIZE_MAX, &size);
        if (!at || !zembrix_report_ends_with_(name, at, ", size ")) return;
        at = zembrix_report_number_before_(name, at - 7, (uint64_t)INT32_MAX + 1, &magnitude);
        if (!at) return;
        negative = at > name && at[-1] == '-';
        if (negative) --at;
        if ((!negative && magnitude > INT32_MAX) || !zembrix_report_ends_with_(name, at, ", line ")) return;
        at -= 7;
    }
    record = zembrix_report_add_detail_();
    if (!record) return;
    if (at) {
        record->file = zembrix_report_copy_(name, (size_t)(at - name));
        record->line = negative ? -(long)(magnitude - 1) - 1 : (long)magnitude;
        record->size = (size_t)size;
        record->placed = 1;
    } else {
        record->file = zembrix_report_copy_(name, (size_t)(end - 1 - name));
        record->cut = 1;
    }
}

/* "Another N pointers - same line, and size\n" or "Another N pointers
 * allocated - same line, and same size\n": the count, or -1 for a text of
 * another shape. */
static long zembrix_report_fold_count_(const char *text) {
    static const char kShort[] = " pointers - same line, and size\n";
    static const char kLong[] = " pointers allocated - same line, and same size\n";
    const char *digits = text + 8, *end = digits;
    uint64_t n = 0;
    while (*end >= '0' && *end <= '9') ++end;
    if (strcmp(end, kShort) != 0 && strcmp(end, kLong) != 0) return -1;
    if (!zembrix_report_number_before_(digits, end, UINT64_MAX, &n) || n == 0) return -1;
    return n > (uint64_t)LONG_MAX ? LONG_MAX : (long)n;
}

static void zembrix_report_fold_(long n) {
    zembrix_leak_record *last;
    zembrix_report_.awaiting = 0;
    if (!zembrix_report_.can_fold) return;
    last = &zembrix_report_.records[zembrix_report_.count - 1];
    last->folded = n > LONG_MAX - last->folded ? LONG_MAX : last->folded + n;
    zembrix_report_named_(n);
}

/* "Zembrix: WHAT: N block was|N blocks were still allocated WHEN (now
 * released)\n", its first line read from the end: WHAT may hold anything,
 * WHEN is the helpers' own words. The count, or -1 for a text of another
 * shape. */
static long zembrix_report_heading_count_(const char *text) {
    static const char kEnd[] = " (now released)", kStill[] = " still allocated";
    const char *start = text + 9, *end = strchr(text, '\n'), *at, *word;
    uint64_t n = 0;
    if (!end || !zembrix_report_ends_with_(start, end, kEnd)) return -1;
    end -= sizeof kEnd - 1;
    if ((size_t)(end - start) < sizeof kStill - 1) return -1;
    /* The last " still allocated" before the ending, as a word of its own. */
    at = end - (sizeof kStill - 1);
    while (at > start && memcmp(at, kStill, sizeof kStill - 1) != 0) --at;
    if (memcmp(at, kStill, sizeof kStill - 1) != 0) return -1;
    if (at + sizeof kStill - 1 != end && at[sizeof kStill - 1] != ' ') return -1;
    word = zembrix_report_ends_with_(start, at, " blocks were") ? at - 12
           : zembrix_report_ends_with_(start, at, " block was") ? at - 10
                                                                 : (const char *)0;
    if (!word) return -1;
    word = zembrix_report_number_before_(start, word, LONG_MAX, &n);
    if (!word || !zembrix_report_ends_with_(start, word, ": ")) return -1;
    return (long)n;
}

static int zembrix_report_refusal_(const char *text) {
    return strncmp(text, "Wild pointer!\n", 14) == 0 || strncmp(text, "Attempt to free Null pointer", 28) == 0;
}

void zembrix_report_log(const char *text) {
    long n;
    if (!text || zembrix_report_refusal_(text)) return; /* never a record, never a turn of the report */
    zembrix_report_lock_();
    if (strncmp(text, "File: ", 6) == 0) {
        zembrix_report_detail_(text);
    } else if (strncmp(text, "Another ", 8) == 0) {
        n = zembrix_report_fold_count_(text);
        if (n > 0) zembrix_report_fold_(n);
    } else if (strcmp(text, "Memory Leak!\n") == 0) {
        if (zembrix_report_.awaiting) {
            zembrix_report_.awaiting = 0; /* the open heading's own report */
        } else {
            zembrix_report_close_(); /* a check without a heading */
        }
        zembrix_report_.can_fold = 0;
    } else if (strncmp(text, "Zembrix: ", 9) == 0) {
        n = zembrix_report_heading_count_(text);
        if (n >= 0) {
            zembrix_report_open_(text, n);
        } else if (strncmp(text, "Zembrix: (the rest of the report", 32) == 0) {
            zembrix_report_close_(); /* its record for the rest stands for the lost lines */
        }
    }
    zembrix_report_unlock_();
}

int zembrix_report_check(void) {
    int leaked;
    size_t first, i;
    long named = 0;
    zembrix_report_lock_();
    zembrix_report_close_(); /* nothing before files this check's records */
    first = zembrix_report_.count;
    zembrix_report_unlock_();
    /* Not under the lock: the check calls the log procedure. */
    SetZembrixLogProc(zembrix_report_log);
    leaked = ZembrixCheckAndFree();
    if (leaked <= 0) return leaked;
    zembrix_report_lock_();
    {
        /* A heading after the fact, for the records just read (none from
         * the plain library, whose count gets a record of its own). */
        char text[120];
        const char *heading;
        snprintf(text, sizeof text, "Zembrix: leak check: %d block%s still allocated at the check (now released)\n",
                 leaked, leaked == 1 ? " was" : "s were");
        heading = zembrix_report_keep_heading_(text);
        if (first > zembrix_report_.count) first = zembrix_report_.count; /* cleared meanwhile */
        for (i = first; i < zembrix_report_.count; ++i) {
            zembrix_report_.records[i].context = heading;
            named += 1 + zembrix_report_.records[i].folded;
        }
        zembrix_report_close_();
        zembrix_report_.context = heading;
        if (leaked > named) {
            zembrix_leak_record *rest = zembrix_report_add_();
            if (rest) rest->folded = leaked - named - 1;
        }
        zembrix_report_close_();
    }
    zembrix_report_unlock_();
    return leaked;
}

size_t zembrix_report_records(const zembrix_leak_record **records) {
    size_t count;
    zembrix_report_lock_();
    *records = zembrix_report_.records;
    count = zembrix_report_.count;
    zembrix_report_unlock_();
    return count;
}

void zembrix_report_clear(void) {
    size_t i;
    zembrix_report_lock_();
    for (i = 0; i < zembrix_report_.count; ++i) (free)((void *)zembrix_report_.records[i].file);
    for (i = 0; i < zembrix_report_.headings_count; ++i) (free)(zembrix_report_.headings[i]);
    (free)(zembrix_report_.headings);
    (free)(zembrix_report_.records);
    memset(&zembrix_report_, 0, sizeof zembrix_report_);
    zembrix_report_unlock_();
}

/* size_t in decimal, into `digits`: the C runtimes do not all take %zu or
 * %llu. */
static const char *zembrix_report_decimal_(char digits[24], size_t value) {
    size_t at = 23;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return digits + at;
}

/* A JSON string: quotes, backslashes and control characters escaped, and
 * bytes that are not UTF-8 replaced by U+FFFD (JSON text is UTF-8; file
 * names need not be). */
static void zembrix_report_json_string_(FILE *out, const char *text) {
    const unsigned char *at = (const unsigned char *)text;
    fputc('"', out);
    while (*at) {
        unsigned char c = *at;
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        size_t k;
        for (k = 1; k < n; ++k) {
            if ((at[k] & 0xC0) != 0x80) n = 0;
        }
        if (n == 2 && c < 0xC2) n = 0;                                   /* overlong */
        if (n == 3 && ((c == 0xE0 && at[1] < 0xA0) || (c == 0xED && at[1] >= 0xA0))) n = 0;
        if (n == 4 && ((c == 0xF0 && at[1] < 0x90) || c > 0xF4 || (c == 0xF4 && at[1] >= 0x90))) n = 0;
        if (n == 0) {
            fputs("\\ufffd", out);
            ++at;
        } else if (n > 1) {
            fwrite(at, 1, n, out);
            at += n;
        } else {
            if (c == '"' || c == '\\') fprintf(out, "\\%c", c);
            else if (c == '\n') fputs("\\n", out);
            else if (c < 0x20 || c == 0x7F) fprintf(out, "\\u%04x", c);
            else fputc(c, out);
            ++at;
        }
    }
    fputc('"', out);
}

int zembrix_report_write_json(FILE *out) {
    const zembrix_leak_record *r;
    size_t n, i;
    int failed;
    zembrix_report_lock_();
    r = zembrix_report_.records;
    n = zembrix_report_.count;
    fputs("{\n  \"leaks\": [", out);
    for (i = 0; i < n; ++i) {
        fputs(i ? ",\n    {" : "\n    {", out);
        fputs("\"file\": ", out);
        if (r[i].file) zembrix_report_json_string_(out, r[i].file);
        else fputs("null", out);
        if (r[i].placed) {
            char digits[24];
            fprintf(out, ", \"line\": %ld, \"size\": %s", r[i].line, zembrix_report_decimal_(digits, r[i].size));
        } else {
            fputs(", \"line\": null, \"size\": null", out);
        }
        fprintf(out, ", \"blocks\": %ld, \"folded\": %ld, \"cut\": %s, \"context\": ", r[i].folded + 1,
                r[i].folded, r[i].cut ? "true" : "false");
        if (r[i].context) zembrix_report_json_string_(out, r[i].context);
        else fputs("null", out);
        fputc('}', out);
    }
    fputs(n ? "\n  ]\n}\n" : "]\n}\n", out);
    failed = ferror(out) ? -1 : 0;
    zembrix_report_unlock_();
    return failed;
}

/* Where a name starts once its root is skipped: every leading separator,
 * and with two or more of them the "?\" or ".\" of a Windows device path.
 * `absolute` tells whether there was a root. */
static const char *zembrix_report_below_root_(const char *file, int *absolute) {
    const char *at = file;
    while (*at == '/' || *at == '\\') ++at;
    *absolute = at != file;
    if (at - file >= 2 && (at[0] == '?' || at[0] == '.') && (at[1] == '/' || at[1] == '\\')) {
        at += 2;
        while (*at == '/' || *at == '\\') ++at;
    }
    return at;
}

/* A record SARIF can show at a place: a real file name and a line. */
static int zembrix_report_located_(const zembrix_leak_record *r) {
    int absolute;
    return r->placed && r->file && r->line >= 1 && strcmp(r->file, "(null)") != 0 &&
           *zembrix_report_below_root_(r->file, &absolute) != '\0';
}

/* The URI of a file name, as a JSON string: a "file:///" URI for an absolute
 * name (one root, whatever the separators before it said), a relative
 * reference otherwise; '\' becomes '/', and whatever a URI may not hold is
 * percent-encoded, every colon but a drive letter's among it, so that no
 * segment reads as a scheme. */
static void zembrix_report_uri_(FILE *out, const char *file) {
    static const char kKeep[] = "-._~/!$&'()*+,;=@";
    int absolute;
    const unsigned char *name = (const unsigned char *)zembrix_report_below_root_(file, &absolute);
    const unsigned char *at = name;
    const int drive = ((at[0] | 0x20) >= 'a' && (at[0] | 0x20) <= 'z') && at[1] == ':' &&
                      (at[2] == '\\' || at[2] == '/');
    fputs(absolute || drive ? "\"file:///" : "\"", out);
    for (; *at; ++at) {
        const int alnum = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9');
        if (*at == '\\') fputc('/', out);
        else if (alnum || strchr(kKeep, *at) || (drive && at == name + 1)) fputc(*at, out);
        else fprintf(out, "%%%02X", *at);
    }
    fputc('"', out);
}

int zembrix_report_write_sarif(FILE *out) {
    const zembrix_leak_record *r;
    size_t n, i;
    int failed;
    zembrix_report_lock_();
    r = zembrix_report_.records;
    n = zembrix_report_.count;
    fprintf(out,
            "{\n"
            "  \"version\": \"2.1.0\",\n"
            "  \"$schema\": \"https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json\",\n"
            "  \"runs\": [{\n"
            "    \"tool\": {\"driver\": {\"name\": \"Zembrix\", \"version\": \"%d.%d.%d\", \"rules\": [{\n"
            "      \"id\": \"leak\", \"shortDescription\": {\"text\": \"A block was still allocated at the leak check\"}}]}},\n"
            "    \"results\": [",
            ZEMBRIX_VERSION_MAJOR, ZEMBRIX_VERSION_MINOR, ZEMBRIX_VERSION_PATCH);
    for (i = 0; i < n; ++i) {
        char what[160], digits[24];
        if (r[i].placed) {
            snprintf(what, sizeof what, "%ld block%s of %s bytes allocated here, still allocated at the leak check",
                     r[i].folded + 1, r[i].folded ? "s" : "", zembrix_report_decimal_(digits, r[i].size));
        } else if (r[i].cut) {
            snprintf(what, sizeof what, "%ld block%s leaked; the report cut the file name short", r[i].folded + 1,
                     r[i].folded ? "s" : "");
        } else {
            snprintf(what, sizeof what, "%ld block%s leaked (the plain library names no place)", r[i].folded + 1,
                     r[i].folded ? "s" : "");
        }
        fputs(i ? ",\n      {" : "\n      {", out);
        fputs("\"ruleId\": \"leak\", \"ruleIndex\": 0, \"level\": \"error\", \"message\": {\"text\": ", out);
        if (r[i].context) {
            char *text = (char *)(malloc)(strlen(what) + strlen(r[i].context) + 4);
            if (text) {
                sprintf(text, "%s (%s)", what, r[i].context);
                zembrix_report_json_string_(out, text);
                (free)(text);
            } else {
                zembrix_report_json_string_(out, what);
            }
        } else {
            zembrix_report_json_string_(out, what);
        }
        fputc('}', out);
        if (zembrix_report_located_(&r[i])) {
            fputs(", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": ", out);
            zembrix_report_uri_(out, r[i].file);
            fprintf(out, "}, \"region\": {\"startLine\": %ld}}}]", r[i].line);
        }
        fputc('}', out);
    }
    fputs(n ? "\n    ]\n  }]\n}\n" : "]\n  }]\n}\n", out);
    failed = ferror(out) ? -1 : 0;
    zembrix_report_unlock_();
    return failed;
}

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* ZEMBRIX_REPORT_IMPLEMENTATION */
