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
 * (or the sweep, or the listener) hands it. The located library's detail
 * line "File: %s, line %d, size %zu" becomes a record; the notes that fold
 * neighbours ("Another %d pointers ...") add to the last record's count; a
 * detail line cut short at the library's buffer (a very long file name)
 * becomes a record with the start of the name and no line or size. A
 * heading of the sweep or the listener ("Zembrix: ...: N blocks were still
 * allocated ...") becomes the context of the records after it; where it
 * counts more blocks than the detail lines after it (the plain library
 * writes none), one record without a place stands for the rest.
 * Everything else (the summary, warnings) is ignored.
 *
 * zembrix_report_check() runs ZembrixCheckAndFree with zembrix_report_log
 * as the log procedure (and leaves it set: the library has no getter) and
 * records what it found, in the plain library as one record without a
 * place holding the count. Gives back the check's count.
 *
 * The log procedure runs while the library holds its lock; it takes its
 * memory from the C library, never from Zembrix. Records are kept until
 * zembrix_report_clear(). Not for use from several threads at once, other
 * than the library's own calls of the log procedure (which its lock
 * orders).
 */
#ifndef ZEMBRIX_REPORT_H
#define ZEMBRIX_REPORT_H

#include <stddef.h>
#include <stdio.h>

#include <zembrix.h>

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
/* The records so far, in report order; valid until the next call. */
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
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's allocator under parenthesised names: zembrix/replace.h,
 * if included, must not route them (the log procedure runs under the
 * library's lock). */
static struct {
    zembrix_leak_record *records;
    size_t count, capacity;
    char **headings;       /* every heading read, owned: records point into them */
    size_t headings_count;
    const char *context;   /* the current heading */
    long context_blocks;   /* the blocks it counts, until settled */
    size_t context_first;  /* its first record */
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

/* Blocks the current heading counted and its detail lines did not name
 * (all of them, from the plain library) go into one record without a
 * place. */
static void zembrix_report_settle_(void) {
    long named = 0;
    size_t i;
    for (i = zembrix_report_.context_first; i < zembrix_report_.count; ++i) {
        named += 1 + zembrix_report_.records[i].folded;
    }
    if (zembrix_report_.context_blocks > named) {
        zembrix_leak_record *rest = zembrix_report_add_();
        if (rest) rest->folded = zembrix_report_.context_blocks - named - 1;
    }
    zembrix_report_.context_blocks = 0;
}

/* Makes `text` (its first line) the context of the records from `first`
 * on, which are to account for `blocks`. */
static void zembrix_report_begin_(const char *text, long blocks, size_t first) {
    char **grown = (char **)(realloc)(zembrix_report_.headings,
                                      (zembrix_report_.headings_count + 1) * sizeof *grown);
    char *heading = zembrix_report_copy_(text, strcspn(text, "\n"));
    size_t i;
    if (grown) zembrix_report_.headings = grown;
    if (!grown || !heading) {
        (free)(heading);
        heading = (char *)0;
    } else {
        zembrix_report_.headings[zembrix_report_.headings_count++] = heading;
    }
    zembrix_report_.context = heading;
    zembrix_report_.context_blocks = blocks;
    zembrix_report_.context_first = first;
    for (i = first; i < zembrix_report_.count; ++i) zembrix_report_.records[i].context = heading;
}

/* Reads decimal digits backwards from `end` (exclusive) down to `start`;
 * gives back where they begin, or NULL when there are none. */
static const char *zembrix_report_digits_before_(const char *start, const char *end) {
    const char *at = end;
    while (at > start && at[-1] >= '0' && at[-1] <= '9') --at;
    return at == end ? (const char *)0 : at;
}

/* "File: NAME, line L, size S\n", read from the end: the name may hold
 * anything, ", line " included. */
static void zembrix_report_detail_(const char *text) {
    static const char kLine[] = ", line ", kSize[] = ", size ";
    const char *name = text + 6, *end = text + strlen(text);
    const char *size_at, *line_at, *line_end;
    zembrix_leak_record *record = zembrix_report_add_();
    if (!record) return;
    if (end > name && end[-1] == '\n') --end;
    size_at = zembrix_report_digits_before_(name, end);
    line_end = size_at && size_at - name >= (long)(sizeof kSize - 1) ? size_at - (sizeof kSize - 1) : (const char *)0;
    line_at = line_end && memcmp(line_end, kSize, sizeof kSize - 1) == 0
                  ? zembrix_report_digits_before_(name, line_end)
                  : (const char *)0;
    if (line_at && line_at > name && line_at[-1] == '-') --line_at;
    if (line_at && line_at - name >= (long)(sizeof kLine - 1) &&
        memcmp(line_at - (sizeof kLine - 1), kLine, sizeof kLine - 1) == 0) {
        record->file = zembrix_report_copy_(name, (size_t)(line_at - (sizeof kLine - 1) - name));
        record->line = strtol(line_at, (char **)0, 10);
        record->size = (size_t)strtoull(size_at, (char **)0, 10);
        record->placed = 1;
    } else {
        record->file = zembrix_report_copy_(name, (size_t)(end - name));
        record->cut = 1;
    }
}

/* "Zembrix: ...: N block was / N blocks were still allocated ...". */
static long zembrix_report_heading_count_(const char *text) {
    const char *at = strstr(text, " still allocated");
    const char *word;
    if (!at) return -1;
    word = at - 10 >= text && strncmp(at - 10, " block was", 10) == 0 ? at - 10
           : at - 12 >= text && strncmp(at - 12, " blocks were", 12) == 0 ? at - 12
                                                                          : (const char *)0;
    if (!word) return -1;
    word = zembrix_report_digits_before_(text, word);
    return word ? strtol(word, (char **)0, 10) : -1;
}

void zembrix_report_log(const char *text) {
    if (strncmp(text, "File: ", 6) == 0) {
        zembrix_report_detail_(text);
    } else if (strncmp(text, "Another ", 8) == 0) {
        long n = strtol(text + 8, (char **)0, 10);
        if (zembrix_report_.count > zembrix_report_.context_first && n > 0) {
            zembrix_report_.records[zembrix_report_.count - 1].folded += n;
        }
    } else if (strncmp(text, "Zembrix: ", 9) == 0) {
        long blocks = zembrix_report_heading_count_(text);
        if (blocks >= 0) {
            zembrix_report_settle_();
            zembrix_report_begin_(text, blocks, zembrix_report_.count);
        }
    }
}

int zembrix_report_check(void) {
    int leaked;
    size_t first;
    SetZembrixLogProc(zembrix_report_log);
    zembrix_report_settle_();
    first = zembrix_report_.count;
    leaked = ZembrixCheckAndFree();
    if (leaked > 0) {
        /* A heading after the fact, for the records just read (none from
         * the plain library, whose count gets a record of its own). */
        char heading[80];
        snprintf(heading, sizeof heading, "Zembrix: leak check: %d block%s still allocated", leaked,
                 leaked == 1 ? " was" : "s were");
        zembrix_report_begin_(heading, leaked, first);
        zembrix_report_settle_();
    }
    return leaked;
}

size_t zembrix_report_records(const zembrix_leak_record **records) {
    zembrix_report_settle_();
    zembrix_report_.context_first = zembrix_report_.count;
    *records = zembrix_report_.records;
    return zembrix_report_.count;
}

void zembrix_report_clear(void) {
    size_t i;
    for (i = 0; i < zembrix_report_.count; ++i) (free)((void *)zembrix_report_.records[i].file);
    for (i = 0; i < zembrix_report_.headings_count; ++i) (free)(zembrix_report_.headings[i]);
    (free)(zembrix_report_.headings);
    (free)(zembrix_report_.records);
    memset(&zembrix_report_, 0, sizeof zembrix_report_);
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
    size_t n = zembrix_report_records(&r), i;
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
    return ferror(out) ? -1 : 0;
}

/* A URI reference for a file name: '\' becomes '/', a drive letter gets
 * "file:///" in front, and whatever a URI may not hold is percent-encoded
 * (so the reference has no scheme unless that one). Written as a JSON
 * string. */
static void zembrix_report_uri_(FILE *out, const char *file) {
    static const char kKeep[] = "-._~/!$&'()*+,;=:@";
    const unsigned char *at = (const unsigned char *)file;
    int drive = ((at[0] | 0x20) >= 'a' && (at[0] | 0x20) <= 'z') && at[1] == ':' && (at[2] == '\\' || at[2] == '/');
    fputs(drive ? "\"file:///" : "\"", out);
    for (; *at; ++at) {
        const int alnum = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9');
        if (*at == '\\') fputc('/', out);
        else if (alnum || (strchr(kKeep, *at) && (*at != ':' || drive))) fputc(*at, out);
        else fprintf(out, "%%%02X", *at);
    }
    fputc('"', out);
}

int zembrix_report_write_sarif(FILE *out) {
    const zembrix_leak_record *r;
    size_t n = zembrix_report_records(&r), i;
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
        const int located = r[i].placed && r[i].file && strcmp(r[i].file, "(null)") != 0;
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
        if (located) {
            fputs(", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": ", out);
            zembrix_report_uri_(out, r[i].file);
            fputc('}', out);
            if (r[i].line >= 1) fprintf(out, ", \"region\": {\"startLine\": %ld}", r[i].line);
            fputs("}}]", out);
        }
        fputc('}', out);
    }
    fputs(n ? "\n    ]\n  }]\n}\n" : "]\n  }]\n}\n", out);
    return ferror(out) ? -1 : 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* ZEMBRIX_REPORT_IMPLEMENTATION */
