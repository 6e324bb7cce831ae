/*
 * zembrix/detail/sites.h - leaks grouped by the place that allocated them, in
 * bounded memory: the piece every collector (report.h, the GoogleTest
 * listener, the at-exit check, the fault sweep) shares to write one report
 * shape. Included by report.h and zembrix/detail/collect.h (and the
 * project's own tests), never by a user: its names may change in any
 * release. C that compiles as C89-style C99 and as C++. Every function is
 * static, so the translation units that include it may be many.
 *
 *   zembrix_sites table;
 *   zembrix_sites_record r = {0};
 *   zembrix_sites_init(&table);
 *   r.file = "src/a.c"; r.line = 12; r.size = 32; r.blocks = 1; r.placed = 1;
 *   r.context = "Suite.Test";
 *   zembrix_sites_add(&table, &r, NULL);
 *   ...
 *   zembrix_sites_write_json(stdout, &table, &info);
 *   zembrix_sites_free(&table);
 *
 * A site is the key a record is folded into (zembrix/detail/sites/identity.h):
 *   - (file, line) for a located place (line >= 1);
 *   - (file, 0) for a place without a line (new.h's `delete` places, hook
 *     places, a name the library cut short, a negative line);
 *   - (key, 0) for a stacked hook place (zembrix/detail/sites/stack.h): its
 *     library frames and host frame, so that stacks that differ only in the
 *     host's callers fold into one site. The site's file is the first such
 *     text; each kept record keeps its own;
 *   - (NULL, 0, context) for a record with no place at all (the plain
 *     library): one site per context, and per program, which is this
 *     process's own here and a part of the key where reports are merged.
 * A site keeps blocks, bytes (of the records whose size is known), the
 * smallest and largest size, the distinct contexts in first-seen order (at
 * most ZEMBRIX_SITES_CONTEXTS_KEPT, the rest counted), and the first hint
 * (the test's source file, the best place to show a place-less site at).
 * A site's file text is copied once, when the site is made; contexts and
 * hints are copied once per table.
 *
 * Detail records: the first ZEMBRIX_SITES_RECORDS_KEPT are kept as they
 * came (define it before including this header to change it, 1 or more);
 * the rest are counted in records_folded, and are in their sites all the
 * same. Memory is so bounded by the number of sites and distinct contexts,
 * never by the number of records.
 *
 * Suppressions (their rules in zembrix/detail/sites/identity.h): one pattern a
 * line, matched against "FILE:LINE" as a whole
 * (FILE empty where there is no place), and for a stacked place against
 * each frame's "TEXT:0" and the host frame as the key names it (any one
 * matching suppresses); `*` matches any run of characters,
 * everything else is literal; `#` starts a comment; blank space around a
 * pattern and empty lines are ignored. A pattern with a control character,
 * longer than ZEMBRIX_SITES_PATTERN_MAX bytes, or without `*` and not ending
 * in ":DIGITS" (it could never match) is an error naming the file and line.
 *
 * JSON: texts are written as UTF-8; a byte that is not part of valid UTF-8
 * is written as U+FFFD (a file name need not be UTF-8; JSON text must be).
 *
 * Threads: nothing here locks. A function taking a table or a suppression
 * list must be called under the caller's lock for that table; the texts it
 * hands back are valid until the next call that changes the table.
 * Memory comes from the C library (malloc under a parenthesised name, so
 * zembrix/replace.h cannot route it), never from Zembrix: these functions
 * may run under the library's lock, inside a log procedure.
 */
#ifndef ZEMBRIX_SITES_H
#define ZEMBRIX_SITES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <zembrix/detail/protocol.h>
#include <zembrix/detail/sites/identity.h>

/* Detail records kept as they came; the rest only in their sites. */
#ifndef ZEMBRIX_SITES_RECORDS_KEPT
#  define ZEMBRIX_SITES_RECORDS_KEPT 1000
#endif
/* Distinct contexts a site keeps (the report format's figure). */
#define ZEMBRIX_SITES_CONTEXTS_KEPT 16
/* The sites a summary names before "and N more". */
#define ZEMBRIX_SITES_SUMMARY_TOP 10

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_SITES_FN_ static __attribute__((unused))
#else
#  define ZEMBRIX_SITES_FN_ static
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A record to add: one detail line, or a count without a place. */
typedef struct zembrix_sites_record {
    const char *file;    /* place text; NULL where no place is known */
    long line;           /* 0 where unknown */
    size_t size;         /* bytes of each block; read only where placed */
    long blocks;         /* 1 or more */
    int placed;          /* line and size are known */
    int cut;             /* file is the start of a name cut short */
    const char *context; /* the test or run it leaked in, one line, or NULL */
    const char *hint;    /* a file to show a place-less record at, or NULL */
} zembrix_sites_record;

/* A site, as the table keeps it. Fields ending in '_' are the table's. */
typedef struct zembrix_site {
    const char *file; /* owned copy; NULL: no place */
    long line;        /* >= 0; 0 where unknown */
    uint64_t blocks, bytes;
    size_t min_size, max_size; /* valid where sized */
    int sized;                 /* a record with a known size came */
    const char **contexts;     /* distinct, first-seen order */
    size_t contexts_count;     /* at most ZEMBRIX_SITES_CONTEXTS_KEPT */
    uint64_t contexts_folded;  /* distinct contexts beyond those kept */
    const char *hint;          /* the first hint given, or NULL */
    const char *suppressed_by; /* set by zembrix_sites_suppress, or NULL */
    const char *key_context_;  /* the context in the key of a place-less site */
    const char *key_;          /* a stacked place's key text (owned copy), or NULL: the file is the key */
    size_t next_;              /* 1 + the index of the next site in its bucket; 0: none */
    uint32_t hash_;
} zembrix_site;

/* Where an added record went, to grow or shrink it later. */
typedef struct zembrix_sites_ref {
    size_t site; /* index into the table's sites */
    long kept;   /* index into the kept records, or -1 */
    size_t size; /* the record's size; read where placed */
    int placed;
} zembrix_sites_ref;

struct zembrix_sites_pair_ {
    size_t site;
    const char *text;
};

/* A table of sites. Zero it (or zembrix_sites_init) before use. */
typedef struct zembrix_sites {
    zembrix_site *sites;
    size_t count, capacity;
    zembrix_sites_record *records; /* the kept ones; their texts point into the table */
    size_t records_count;
    uint64_t records_folded; /* records not kept */
    size_t *buckets_;        /* 1 + site index; 0: empty */
    size_t bucket_count_;
    char **texts_; /* interned contexts and hints, open addressing */
    size_t texts_capacity_, texts_count_;
    const char *last_text_;             /* the text interned last: the table's own copy */
    struct zembrix_sites_pair_ *pairs_; /* (site, context) pairs past a site's kept contexts */
    size_t pairs_capacity_, pairs_count_;
    const zembrix_site **sorted_;
    char *scratch_; /* a stacked place's key, while it is looked up */
    size_t scratch_capacity_;
} zembrix_sites;

typedef struct zembrix_sites_pattern {
    char *text;
    long line;        /* of the suppression file, from 1 */
    uint64_t matched; /* blocks of the sites it suppressed */
} zembrix_sites_pattern;

typedef struct zembrix_sites_suppressions {
    char *file; /* the file's name as given */
    zembrix_sites_pattern *patterns;
    size_t count;
} zembrix_sites_suppressions;

/* The kinds of refused release (zembrix/detail/sites/refusals.h), named "wild" and
 * "null" in a report. */
enum {
    ZEMBRIX_SITES_REFUSED_WILD = ZEMBRIX_PROTOCOL_REFUSED_WILD,
    ZEMBRIX_SITES_REFUSED_NULL = ZEMBRIX_PROTOCOL_REFUSED_NULL,
    ZEMBRIX_SITES_REFUSED_KINDS = 2
};

/* The refusals one collector heard. Zero it before use. */
typedef struct zembrix_sites_refused {
    zembrix_sites kinds[ZEMBRIX_SITES_REFUSED_KINDS];
    uint64_t count; /* every refusal added, kept in a site or not */
    int lost;       /* memory ran out: some have no site (the report still counts them) */
} zembrix_sites_refused;
/* The report file a collector placed, kept between its writes so that it
 * rewrites its own file and takes no other. Zero it before the first
 * write; a claim made before a fork is not the child's. */
typedef struct zembrix_sites_claim {
    long pid;          /* the process that placed it */
    char *path;        /* C library memory; NULL: nothing placed yet */
    char instance[48]; /* the INSTANCE (or INSTANCE-N) of its name */
} zembrix_sites_claim;

/* A sweep's run whose child process ended without its result
 * (zembrix/faults.h): why, and the allocation that failed in it. */
typedef struct zembrix_sites_crash {
    char cause[48]; /* "SIGSEGV", "hung", "exit 3", "torn", ... */
    char *file;     /* C library memory; NULL: no place (or none failed) */
    long line;
    long run;
    long allocation; /* 0: no allocation failed */
} zembrix_sites_crash;

/* What a process report says besides the sites. Fields are only ever added
 * at the end, so an initialiser that lists them in order keeps compiling
 * (the fields it leaves out are zero); a file built with
 * -Wmissing-field-initializers clears it with memset and names the fields
 * it fills, as the collectors do. */
typedef struct zembrix_sites_info {
    const char *program;                            /* NULL: null */
    long pid;                                       /* < 0: null */
    const char *collector;                          /* "gtest", "at-exit", "sweep" or "report" */
    const char *library;                            /* "located", "plain", or NULL (unknown) */
    const zembrix_sites_suppressions *suppressions; /* NULL: no member */
    unsigned long refusals;
    zembrix_sites_refused *refused;     /* NULL: only the count is written */
    const char *instance;               /* of the file's name and the report's "instance"; NULL: this process's */
    zembrix_sites_claim *claim;         /* NULL: a one-off report, under a name of its own */
    const zembrix_sites_crash *crashes; /* a sweep's; none: no member */
    size_t crashes_count;
} zembrix_sites_info;

/* ---- the table (caller's lock held) */
ZEMBRIX_SITES_FN_ void zembrix_sites_init(zembrix_sites *t);
ZEMBRIX_SITES_FN_ void zembrix_sites_free(zembrix_sites *t);
/* Folds `r` into its site, and keeps it if fewer than
 * ZEMBRIX_SITES_RECORDS_KEPT are kept. `ref` (may be NULL) tells where it
 * went. Gives back 0, or -1 when memory ran out (the record is then lost,
 * the table stays sound). */
ZEMBRIX_SITES_FN_ int zembrix_sites_add(zembrix_sites *t, const zembrix_sites_record *r, zembrix_sites_ref *ref);
/* Adds `delta` blocks (may be negative) to the record `ref` names: its site,
 * and the kept record itself. A kept record left with no block is taken out
 * of the kept list (the records after it move down one) and 1 is given
 * back; otherwise 0. A site with no block is left out of every output. */
ZEMBRIX_SITES_FN_ int zembrix_sites_adjust(zembrix_sites *t, zembrix_sites_ref *ref, long delta);
/* Its name before it was named for both directions, kept for callers that
 * still use it. */
#define zembrix_sites_grow zembrix_sites_adjust
/* The sites with blocks, in report order (bytes, then blocks, descending;
 * then file, then line, then context): an array valid until the table
 * changes. Gives back the count, with *sorted NULL when memory ran out. */
ZEMBRIX_SITES_FN_ size_t zembrix_sites_sorted(zembrix_sites *t, const zembrix_site ***sorted);
/* A few lines for a person: totals, the ZEMBRIX_SITES_SUMMARY_TOP largest
 * unsuppressed sites, and how many more. Written like snprintf: at most
 * `size` bytes with the terminator, the full length given back; -1 when
 * memory ran out. */
ZEMBRIX_SITES_FN_ long zembrix_sites_summary(zembrix_sites *t, char *out, size_t size);

/* ---- suppressions */
/* Reads `path`. Gives back 0, or -1 with `error` (of `error_size` bytes)
 * naming the file, and the line for a malformed pattern. */
ZEMBRIX_SITES_FN_ int zembrix_sites_load_suppressions(zembrix_sites_suppressions *s, const char *path, char *error,
                                                      size_t error_size);
ZEMBRIX_SITES_FN_ void zembrix_sites_free_suppressions(zembrix_sites_suppressions *s);
/* Whether `pattern` matches all of `subject` (`*`: any run). */
ZEMBRIX_SITES_FN_ int zembrix_sites_glob(const char *pattern, const char *subject);
/* The first pattern matching FILE:LINE (file NULL: empty), or NULL. */
ZEMBRIX_SITES_FN_ zembrix_sites_pattern *zembrix_sites_match(const zembrix_sites_suppressions *s, const char *file,
                                                             long line);
/* Marks every site with the first pattern that matches it, and counts each
 * pattern's blocks anew (so it may run again after more adds). Gives back
 * 0, or -1 when memory ran out. */
ZEMBRIX_SITES_FN_ int zembrix_sites_suppress(zembrix_sites *t, zembrix_sites_suppressions *s);
/* The next pattern that matched nothing after `after` (NULL: from the
 * first), or NULL. */
ZEMBRIX_SITES_FN_ const zembrix_sites_pattern *zembrix_sites_next_stale(const zembrix_sites_suppressions *s,
                                                                        const zembrix_sites_pattern *after);

/* ---- fingerprints (zembrix/detail/sites/identity.h): of a leak's key, FILE and
 * LINE where it has a place, PROGRAM (this process's base name, or NULL)
 * and CONTEXT where it has none. */
ZEMBRIX_SITES_FN_ void zembrix_sites_fingerprint(const char *file, long line, const char *program, const char *context,
                                                 char hex[17]);
ZEMBRIX_SITES_FN_ void zembrix_sites_site_fingerprint(const zembrix_site *site, const char *program, char hex[17]);

/* ---- JSON */
/* `text` as a JSON string (NULL: null), invalid UTF-8 as U+FFFD. */
ZEMBRIX_SITES_FN_ void zembrix_sites_json_string(FILE *out, const char *text);
/* One site as a JSON object (the report format's fields), no newline. */
ZEMBRIX_SITES_FN_ void zembrix_sites_json_site(FILE *out, const zembrix_site *site);
/* The process report (format "zembrix-leaks", version 1). Gives back 0, or
 * -1 when writing failed or memory ran out. */
ZEMBRIX_SITES_FN_ int zembrix_sites_write_json(FILE *out, zembrix_sites *t, const zembrix_sites_info *info);

/* ---- refused releases (zembrix/detail/sites/refusals.h) */
/* Adds the refusal `text` warns of, at its place, under `context` and
 * `hint` (either may be NULL): its kind, or -1 where `text` is none. */
ZEMBRIX_SITES_FN_ int zembrix_sites_refused_add(zembrix_sites_refused *s, const char *text, const char *context,
                                                const char *hint);
ZEMBRIX_SITES_FN_ void zembrix_sites_refused_free(zembrix_sites_refused *s);
/* The refusal sites as the report's "refused" array, most refused first;
 * -1 when memory ran out. */
ZEMBRIX_SITES_FN_ int zembrix_sites_json_refused(FILE *out, zembrix_sites_refused *s);

/* ---- the report directory */
/* This executable's base name into `out` (of `size` bytes): 0, or -1 when
 * it cannot be told (then `out` is empty). */
ZEMBRIX_SITES_FN_ int zembrix_sites_program(char *out, size_t size);
ZEMBRIX_SITES_FN_ long zembrix_sites_pid(void);
/* "PROGRAM.PID.INSTANCE.COLLECTOR.json" into `out`: PROGRAM and INSTANCE
 * with every character outside [A-Za-z0-9._-] as '_' (PROGRAM "unknown"
 * when empty, and only its first 128 bytes, so that the name fits the file
 * system's 255; INSTANCE and its dot left out when NULL or empty). Gives
 * back the full length, like snprintf. */
ZEMBRIX_SITES_FN_ size_t zembrix_sites_report_name(char *out, size_t size, const char *program, long pid,
                                                   const char *instance, const char *collector);
/* This process's INSTANCE: eight hex digits that tell it apart from other
 * processes that had its id (zembrix/detail/sites/report_dir.h). */
ZEMBRIX_SITES_FN_ void zembrix_sites_instance(char out[9]);
/* Writes the process report into `dir`, through a temporary file in `dir`
 * put in place whole: a reader never sees half a report, and a failed write
 * leaves none. The file is a new one under a name no file has (the next
 * INSTANCE-N where one has), or, with `info`'s claim holding a file this
 * process placed, that file replaced; the claim is then filled in. `info`'s
 * program, pid and instance, where NULL, <= 0 and NULL, are this process's.
 * Gives back 0, or -1 with `error`. */
ZEMBRIX_SITES_FN_ int zembrix_sites_write_report_dir(const char *dir, zembrix_sites *t, const zembrix_sites_info *info,
                                                     char *error, size_t error_size);
/* Releases what a claim holds (the file stays). */
ZEMBRIX_SITES_FN_ void zembrix_sites_free_claim(zembrix_sites_claim *claim);

#ifdef __cplusplus
} /* extern "C" */
#endif

#include <zembrix/detail/sites/table.h>
#include <zembrix/detail/sites/suppressions.h>
#include <zembrix/detail/sites/json.h>
#include <zembrix/detail/sites/refusals.h>
#include <zembrix/detail/sites/report_dir.h>

#endif /* ZEMBRIX_SITES_H */
