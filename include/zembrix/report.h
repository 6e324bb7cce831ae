/*
 * zembrix/report.h - leak reports a CI service can read: the leak check's
 * texts collected into records, folded into sites (the places that
 * allocated them) and written as JSON or as SARIF 2.1.0. How to name it to
 * a check, the sweep or the listener, the texts it reads, the JSON and the
 * SARIF, and where a service shows each result: docs/ci-reports.md.
 *
 * Gives (C, C++; state in the one source file that defines
 * ZEMBRIX_REPORT_IMPLEMENTATION before including this header):
 *   zembrix_report_log(text)   a log (and warn) procedure: reads each text
 *       by its whole shape - a detail line, a fold note, a collector's
 *       heading, "Memory Leak!" - and ignores every other shape; refusal
 *       warnings are counted as refused releases, never records
 *   zembrix_report_check()     runs ZembrixCheckAndFree into it under a
 *       heading of its own ("Zembrix: leak check: ..."); gives back the count
 *   zembrix_report_records(&records)   the kept records, in report order
 *   zembrix_report_clear()     forgets records, sites and refusals
 *   zembrix_report_write_json(out), zembrix_report_write_sarif(out)
 *       0, or -1 when writing failed
 *   zembrix_leak_record   file, line, size, folded, placed, cut, context
 *   ZEMBRIX_REPORT_DETAIL_BUFFER   the located library's detail-line buffer
 *   ZEMBRIX_SITES_RECORDS_KEPT   records kept as they came (1000; define it
 *       before including to change it)
 *
 * Guarantees:
 *   - A text is read from its end, so a name may hold anything; a detail
 *     line that fills the buffer is read as cut (the start of the name, no
 *     line or size): a record never takes its line and size from the name.
 *   - Threads: every function, on any thread at any time, under one lock
 *     the header builds itself; the writers hold it while they write.
 *   - Memory: from the C library, never from Zembrix (the log procedure
 *     runs under the library's lock). Every record is folded into its site;
 *     past the kept ones, memory grows with sites and headings only.
 *   - Left set: zembrix_report_check leaves zembrix_report_log as the log
 *     procedure (the library has no getter).
 *   - JSON: the process report ("format": "zembrix-leaks", version 1,
 *     "collector": "report"; zembrix/detail/sites.h writes it). SARIF: one
 *     result per leak site, largest first, with the schema, driver, rule
 *     and fingerprints zembrix-report gives the same site
 *     (zembrix/detail/sites/identity.h); a location only for a real file
 *     and a line of 1 or more, its URI percent-encoded and never naming a
 *     host.
 *
 * Limits:
 *   - The plain library writes no detail lines: its blocks become one
 *     record without a place per heading, shown at the hint (the test's
 *     source file, from the listener's heading) or nowhere.
 *   - The array zembrix_report_records gives is valid until the next call
 *     of any function here, from any thread.
 *   - zembrix_report_check must not run on two threads at once.
 *   - Records and sites are kept until zembrix_report_clear().
 *   - Needs GCC or Clang (__atomic built-ins) or MSVC (Interlocked
 *     functions); nothing beyond the C library (and, on Windows, kernel32).
 */
#ifndef ZEMBRIX_REPORT_H
#define ZEMBRIX_REPORT_H

#include <stddef.h>
#include <stdio.h>

#include <zembrix.h>
#include <zembrix/detail/sites.h>

/* The located library's detail-line buffer (its leak check's), in bytes. */
#define ZEMBRIX_REPORT_DETAIL_BUFFER ZEMBRIX_PROTOCOL_DETAIL_BUFFER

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

#include <zembrix/detail/protocol.h>

#include <zembrix/detail/fork_lock.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Held across every fork too: the log procedure takes it under the
 * library's lock, so its handlers are installed at load, before the
 * library's (zembrix/detail/fork_lock.h). */
static zembrix_fork_lock zembrix_report_lock_word_ = ZEMBRIX_FORK_LOCK_INIT;

ZEMBRIX_FORK_LOCK_HANDLERS(static, zembrix_report, zembrix_report_lock_word_)
ZEMBRIX_FORK_LOCK_AT_LOAD(zembrix_report, zembrix_report_watch_forks)

static void zembrix_report_lock_(void) {
    zembrix_report_watch_forks();
    zembrix_fork_lock_take(&zembrix_report_lock_word_);
}
static void zembrix_report_unlock_(void) { zembrix_fork_lock_give(&zembrix_report_lock_word_); }

/* Everything below the lock. The records go into a site table (C library
 * memory only: the log procedure runs under the library's lock), which keeps
 * the first ZEMBRIX_SITES_RECORDS_KEPT of them and folds every one into its
 * site. The open heading's record for the blocks its report has not named
 * yet (`rest`) shrinks as detail lines name them; the last detail line's
 * record (`last`) grows by the fold notes after it. */
static struct {
    zembrix_sites table;
    const char *context;       /* the open heading, interned in the table: its report's records get it */
    const char *hint;          /* the open heading's test source file, or NULL */
    zembrix_sites_ref rest;    /* the record for the blocks not named yet ... */
    long rest_left;            /* ... while this is above 0 */
    zembrix_sites_ref last;    /* the last record, while can_fold */
    int awaiting;              /* the open heading's report has not begun */
    int can_fold;              /* the last record is a detail line of the report running */
    int checking;              /* zembrix_report_check runs: records get the placeholder context */
    long check_named;          /* blocks the detail lines of that check named */
    zembrix_leak_record *view; /* zembrix_report_records' copy of the kept records */
    volatile long refusals;
    zembrix_sites_refused refused; /* the same refusals, by kind and place */
} zembrix_report_;

/* The context of the records of a check whose heading (with its count) is
 * only known once it ends; renamed to the heading then. No heading can be
 * this text: headings begin "Zembrix: ". */
static const char zembrix_report_placeholder_text_[] = "\001zembrix check running";

static const char *zembrix_report_intern_(const char *text, size_t length) {
    int failed = 0;
    return zembrix_sites_intern_n_(&zembrix_report_.table, text, length, &failed);
}

/* A record of the open heading's report, added to the table; 0 or -1. */
static int zembrix_report_add_(zembrix_sites_record *r, zembrix_sites_ref *ref) {
    r->context = zembrix_report_.context;
    r->hint = zembrix_report_.hint;
    if (r->blocks < 1) r->blocks = 1;
    return zembrix_sites_add(&zembrix_report_.table, r, ref);
}

/* `blocks` of the open heading's count were named: its record for the rest
 * shrinks, and goes once it stands for none. */
static void zembrix_report_named_(long blocks) {
    const long at = zembrix_report_.rest.kept;
    if (zembrix_report_.rest_left <= 0) return;
    if (zembrix_sites_adjust(&zembrix_report_.table, &zembrix_report_.rest, -blocks) == 1 &&
        zembrix_report_.last.kept > at)
        --zembrix_report_.last.kept; /* it came after the record taken out */
    if (blocks < zembrix_report_.rest_left) {
        zembrix_report_.rest_left -= blocks;
        return;
    }
    zembrix_report_.rest_left = 0;
    if (at < 0 && zembrix_report_.table.records_folded) --zembrix_report_.table.records_folded; /* it stood for none */
}

/* The open heading's report is over: whatever it counted and no detail
 * line named stays in its record for the rest. */
static void zembrix_report_close_(void) {
    int failed = 0;
    zembrix_report_.context =
        zembrix_report_.checking
            ? zembrix_sites_intern_(&zembrix_report_.table, zembrix_report_placeholder_text_, &failed)
            : (const char *)0;
    zembrix_report_.hint = (const char *)0;
    zembrix_report_.rest_left = 0;
    zembrix_report_.awaiting = 0;
    zembrix_report_.can_fold = 0;
}

/* Keeps the first line of `text` as a heading; NULL if there was no room. */
static const char *zembrix_report_keep_heading_(const char *text) {
    return zembrix_report_intern_(text, strcspn(text, "\n"));
}

/* The test source file a heading's WHAT (from `start`, `length` bytes)
 * names at its end, as the GoogleTest listener writes it:
 * "Suite.Test (test at FILE:LINE)". A test's name holds no blank, so the
 * first " (test at " begins FILE, which may hold anything. NULL for any
 * other shape. */
static const char *zembrix_report_hint_(const char *start, size_t length) {
    static const char kAt[] = " (test at ";
    const char *end = start + length, *file = start, *colon;
    if (end == start || end[-1] != ')') return (const char *)0;
    colon = end - 1;
    while (colon > start && colon[-1] >= '0' && colon[-1] <= '9') --colon;
    if (colon == end - 1 || colon == start || colon[-1] != ':') return (const char *)0;
    --colon; /* the colon before the line */
    while (file + (sizeof kAt - 1) <= colon && memcmp(file, kAt, sizeof kAt - 1) != 0) ++file;
    if (file + (sizeof kAt - 1) >= colon) return (const char *)0; /* none, or no FILE */
    file += sizeof kAt - 1;
    return zembrix_report_intern_(file, (size_t)(colon - file));
}

/* Opens a heading whose report is to name `blocks` blocks; its WHAT is the
 * `what_length` bytes after "Zembrix: ". */
static void zembrix_report_open_(const char *text, long blocks, size_t what_length) {
    zembrix_report_close_();
    zembrix_report_.context = zembrix_report_keep_heading_(text);
    zembrix_report_.hint = zembrix_report_hint_(text + ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_HEADING), what_length);
    zembrix_report_.awaiting = 1;
    if (blocks > 0) {
        zembrix_sites_record rest;
        memset(&rest, 0, sizeof rest);
        rest.blocks = blocks;
        if (zembrix_report_add_(&rest, &zembrix_report_.rest) == 0) zembrix_report_.rest_left = blocks;
    }
}

/* Adds the record of a detail line of the report running. */
static void zembrix_report_add_detail_(zembrix_sites_record *r) {
    zembrix_report_.awaiting = 0;
    /* An open heading whose count is all named has no more detail lines:
     * this one is another check's. */
    if (zembrix_report_.context && zembrix_report_.rest_left <= 0) zembrix_report_close_();
    zembrix_report_named_(1); /* may take out the record for the rest, before this one */
    zembrix_report_.can_fold = zembrix_report_add_(r, &zembrix_report_.last) == 0;
    if (zembrix_report_.can_fold && zembrix_report_.checking) ++zembrix_report_.check_named;
}

/* Adds the record of a detail line (zembrix/detail/protocol.h read it). */
static void zembrix_report_detail_(const zembrix_protocol_text *read) {
    zembrix_sites_record record;
    char small[256], *file;
    const size_t length = read->name_length;
    memset(&record, 0, sizeof record);
    record.blocks = 1;
    if (read->cut) {
        record.cut = 1;
    } else {
        record.line = read->line;
        record.size = read->size;
        record.placed = 1;
    }
    /* The name on its own, for the table to look up (and copy once per
     * site): on the stack where it is short, as most are. */
    file = length < sizeof small ? small : (char *)(malloc)(length + 1);
    if (!file) return;
    memcpy(file, read->name, length);
    file[length] = '\0';
    record.file = file;
    zembrix_report_add_detail_(&record);
    if (file != small) (free)(file);
}

static void zembrix_report_fold_(long n) {
    zembrix_report_.awaiting = 0;
    if (!zembrix_report_.can_fold) return;
    (void)zembrix_sites_adjust(&zembrix_report_.table, &zembrix_report_.last, n);
    if (zembrix_report_.checking)
        zembrix_report_.check_named =
            n > LONG_MAX - zembrix_report_.check_named ? LONG_MAX : zembrix_report_.check_named + n;
    zembrix_report_named_(n);
}

void zembrix_report_log(const char *text) {
    zembrix_protocol_text read;
    long n;
    size_t what_length = 0;
    int kind;
    if (!text) return;
    kind = zembrix_protocol_read(text, &read);
    if (kind == ZEMBRIX_PROTOCOL_KIND_REFUSAL) { /* never a record, never a turn of the report */
        zembrix_report_lock_();
        /* Counted under the lock that lists it: a clear on another thread
         * takes both or neither. */
        (void)zembrix_sync_add_long_relaxed(&zembrix_report_.refusals, 1);
        /* Under the open heading, unless a check's placeholder holds it. */
        (void)zembrix_sites_refused_add(&zembrix_report_.refused, text,
                                        zembrix_report_.checking ? (const char *)0 : zembrix_report_.context,
                                        zembrix_report_.checking ? (const char *)0 : zembrix_report_.hint);
        zembrix_report_unlock_();
        return;
    }
    zembrix_report_lock_();
    if (kind == ZEMBRIX_PROTOCOL_KIND_DETAIL) {
        zembrix_report_detail_(&read);
    } else if (kind == ZEMBRIX_PROTOCOL_KIND_NOTE) {
        zembrix_report_fold_(read.count);
    } else if (kind == ZEMBRIX_PROTOCOL_KIND_START) {
        if (zembrix_report_.awaiting) {
            zembrix_report_.awaiting = 0; /* the open heading's own report */
        } else {
            zembrix_report_close_(); /* a check without a heading */
        }
        zembrix_report_.can_fold = 0;
    } else if (kind == ZEMBRIX_PROTOCOL_KIND_OTHER) {
        n = zembrix_protocol_heading(text, &what_length);
        if (n >= 0) {
            zembrix_report_open_(text, n, what_length);
        } else if (zembrix_protocol_cut_note(text)) {
            zembrix_report_close_(); /* its record for the rest stands for the lost lines */
        }
    }
    zembrix_report_unlock_();
}

/* The records of the check just run get its heading in place of the
 * placeholder, in the kept records and in the sites' contexts (where the
 * heading is there already, the placeholder just goes). */
static void zembrix_report_rename_placeholder_(const char *heading) {
    zembrix_sites *t = &zembrix_report_.table;
    int failed = 0;
    const char *placeholder = zembrix_sites_intern_(t, zembrix_report_placeholder_text_, &failed);
    size_t i, j, k;
    if (!placeholder) return;
    for (i = 0; i < t->records_count; ++i) {
        if (t->records[i].context == placeholder) t->records[i].context = heading;
    }
    for (i = 0; i < t->count; ++i) {
        zembrix_site *site = &t->sites[i];
        int has_heading = 0;
        for (j = 0; j < site->contexts_count; ++j) has_heading |= heading && site->contexts[j] == heading;
        for (j = k = 0; j < site->contexts_count; ++j) {
            if (site->contexts[j] != placeholder)
                site->contexts[k++] = site->contexts[j];
            else if (heading && !has_heading)
                site->contexts[k++] = heading;
        }
        site->contexts_count = k;
    }
}

int zembrix_report_check(void) {
    int leaked;
    long named;
    zembrix_report_lock_();
    zembrix_report_.checking = 1;
    zembrix_report_.check_named = 0;
    zembrix_report_close_(); /* nothing before files this check's records */
    zembrix_report_unlock_();
    /* Not under the lock: the check calls the log procedure. */
    SetZembrixLogProc(zembrix_report_log);
    leaked = ZembrixCheckAndFree();
    zembrix_report_lock_();
    named = zembrix_report_.check_named;
    zembrix_report_.checking = 0;
    if (leaked > 0) {
        /* A heading after the fact, for the records just read (none from
         * the plain library, whose count gets a record of its own). */
        char text[120];
        snprintf(text, sizeof text, "Zembrix: leak check: %d block%s still allocated at the check (now released)\n",
                 leaked, leaked == 1 ? " was" : "s were");
        zembrix_report_close_();
        zembrix_report_.context = zembrix_report_keep_heading_(text);
        zembrix_report_rename_placeholder_(zembrix_report_.context);
        if (leaked > named) {
            zembrix_sites_record rest;
            memset(&rest, 0, sizeof rest);
            rest.blocks = leaked - named;
            (void)zembrix_report_add_(&rest, (zembrix_sites_ref *)0);
        }
    } else {
        zembrix_report_rename_placeholder_((const char *)0);
    }
    zembrix_report_close_();
    zembrix_report_unlock_();
    return leaked;
}

size_t zembrix_report_records(const zembrix_leak_record **records) {
    const zembrix_sites *t = &zembrix_report_.table;
    zembrix_leak_record *view;
    size_t count, i;
    zembrix_report_lock_();
    count = t->records_count;
    view = (zembrix_leak_record *)(realloc)(zembrix_report_.view, (count ? count : 1) * sizeof *view);
    if (view) {
        zembrix_report_.view = view;
        for (i = 0; i < count; ++i) {
            const zembrix_sites_record *r = &t->records[i];
            view[i].file = r->file;
            view[i].line = r->line;
            view[i].size = r->placed ? r->size : 0;
            view[i].folded = r->blocks - 1;
            view[i].placed = r->placed;
            view[i].cut = r->cut;
            view[i].context = r->context;
        }
    } else {
        count = 0;
    }
    *records = zembrix_report_.view;
    zembrix_report_unlock_();
    return count;
}

void zembrix_report_clear(void) {
    zembrix_report_lock_();
    zembrix_sites_free(&zembrix_report_.table);
    zembrix_sites_refused_free(&zembrix_report_.refused);
    (free)(zembrix_report_.view);
    memset((void *)&zembrix_report_, 0, sizeof zembrix_report_);
    zembrix_report_unlock_();
}

int zembrix_report_write_json(FILE *out) {
    zembrix_sites_info info;
    char program[512];
    int failed;
    memset(&info, 0, sizeof info);
    info.program = zembrix_sites_program(program, sizeof program) == 0 ? program : (const char *)0;
    info.pid = zembrix_sites_pid();
    info.collector = "report";
#ifdef ZEMBRIX_LOCATED
    info.library = "located";
#else
    info.library = "plain";
#endif
    zembrix_report_lock_();
    info.refusals = (unsigned long)zembrix_sync_load_long_relaxed(&zembrix_report_.refusals);
    info.refused = &zembrix_report_.refused;
    failed = zembrix_sites_write_json(out, &zembrix_report_.table, &info);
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

/* A name SARIF can point at: a real file's. */
static int zembrix_report_real_file_(const char *file) {
    int absolute;
    return file && strcmp(file, "(null)") != 0 && *zembrix_report_below_root_(file, &absolute) != '\0';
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
    const int drive =
        ((at[0] | 0x20) >= 'a' && (at[0] | 0x20) <= 'z') && at[1] == ':' && (at[2] == '\\' || at[2] == '/');
    fputs(absolute || drive ? "\"file:///" : "\"", out);
    for (; *at; ++at) {
        const int alnum = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9');
        if (*at == '\\')
            fputc('/', out);
        else if (alnum || strchr(kKeep, *at) || (drive && at == name + 1))
            fputc(*at, out);
        else
            fprintf(out, "%%%02X", *at);
    }
    fputc('"', out);
}

/* A site's message: how many blocks and bytes, where (when SARIF cannot
 * show it), and in what. */
static void zembrix_report_site_message_(FILE *out, const zembrix_site *site, int located) {
    zembrix_sites_text_ b = {0, 0, 0, 0};
    zembrix_sites_put_count_(&b, site->blocks, "block");
    if (site->sized) {
        zembrix_sites_puts_(&b, ", ");
        zembrix_sites_put_count_(&b, site->bytes, "byte");
        zembrix_sites_puts_(&b, " (");
        zembrix_sites_put_number_(&b, (uint64_t)site->min_size);
        if (site->max_size != site->min_size) {
            zembrix_sites_puts_(&b, " to ");
            zembrix_sites_put_number_(&b, (uint64_t)site->max_size);
        }
        zembrix_sites_puts_(&b, " each),");
    }
    if (located) {
        zembrix_sites_puts_(&b, " allocated here");
    } else if (site->key_) {
        zembrix_sites_puts_(&b, " allocated at ");
        zembrix_sites_put_place_(&b, site, 0);
    } else if (site->file && site->sized) {
        zembrix_sites_puts_(&b, " allocated at ");
        zembrix_sites_puts_(&b, site->file);
    } else if (site->file) {
        zembrix_sites_puts_(&b, " allocated at a place whose name the report cut short: ");
        zembrix_sites_puts_(&b, site->file);
    } else if (zembrix_report_real_file_(site->hint)) {
        zembrix_sites_puts_(&b,
                            " (the plain library names no place: shown at the test's file, not the leak's; "
                            "build the tests against ZembrixSite for the leaks' own lines)");
    } else {
        zembrix_sites_puts_(&b, " (the plain library names no place)");
    }
    zembrix_sites_puts_(&b, ", still allocated at the leak check");
    if (site->contexts_count) {
        zembrix_sites_puts_(&b, " (");
        zembrix_sites_puts_(&b, site->contexts[0]);
        if (site->contexts_count > 1 || site->contexts_folded) {
            zembrix_sites_puts_(&b, "; and in ");
            zembrix_sites_put_number_(&b, (uint64_t)(site->contexts_count - 1) + site->contexts_folded);
            zembrix_sites_puts_(&b, " more");
        }
        zembrix_sites_puts_(&b, ")");
    }
    zembrix_sites_json_string(out, b.failed ? "leaked blocks" : b.text);
    (free)(b.text);
}

/* The figures of a site, as a SARIF property bag. */
static void zembrix_report_site_properties_(FILE *out, const zembrix_site *site) {
    static const char *const kNames[6] = {"blocks", "bytes", "minSize", "maxSize", "contexts", "contextsFolded"};
    fputs("\"properties\": {", out);
    zembrix_sites_json_figures_(out, site, kNames);
    fputc('}', out);
}

int zembrix_report_write_sarif(FILE *out) {
    const zembrix_site **sites;
    size_t n, i;
    int failed;
    char program[512];
    /* The program is part of a place-less site's key, as in the JSON's. */
    const char *name = zembrix_sites_program(program, sizeof program) == 0 ? program : (const char *)0;
    zembrix_report_lock_();
    n = zembrix_sites_sorted(&zembrix_report_.table, &sites);
    if (!sites) {
        zembrix_report_unlock_();
        return -1;
    }
    /* The log's identity is zembrix-report's: a finding is one whichever
     * wrote it. */
    fprintf(out,
            "{\n"
            "  \"version\": \"2.1.0\",\n"
            "  \"$schema\": \"" ZEMBRIX_SARIF_SCHEMA
            "\",\n"
            "  \"runs\": [{\n"
            "    \"tool\": {\"driver\": {\"name\": \"" ZEMBRIX_SARIF_DRIVER
            "\", \"version\": \"%d.%d.%d\", \"rules\": [{\n"
            "      \"id\": \"" ZEMBRIX_SARIF_LEAK_RULE "\", \"name\": \"" ZEMBRIX_SARIF_LEAK_NAME
            "\", "
            "\"shortDescription\": {\"text\": \"" ZEMBRIX_SARIF_LEAK_SHORT
            "\"},\n"
            "      \"fullDescription\": {\"text\": \"" ZEMBRIX_SARIF_LEAK_FULL
            "\"}, "
            "\"defaultConfiguration\": {\"level\": \"error\"}},\n"
            /* Declared though this log gives no refusal result: a log's
             * rules are its tool's, and zembrix-report's name both. */
            "      {\"id\": \"" ZEMBRIX_SARIF_REFUSAL_RULE "\", \"name\": \"" ZEMBRIX_SARIF_REFUSAL_NAME
            "\", "
            "\"shortDescription\": {\"text\": \"" ZEMBRIX_SARIF_REFUSAL_SHORT
            "\"},\n"
            "      \"fullDescription\": {\"text\": \"" ZEMBRIX_SARIF_REFUSAL_FULL
            "\"}, "
            "\"defaultConfiguration\": {\"level\": \"error\"}}]}},\n"
            "    \"results\": [",
            ZEMBRIX_VERSION_MAJOR, ZEMBRIX_VERSION_MINOR, ZEMBRIX_VERSION_PATCH);
    for (i = 0; i < n; ++i) {
        const zembrix_site *site = sites[i];
        const int located = site->line >= 1 && zembrix_report_real_file_(site->file);
        char fingerprint[17];
        fputs(i ? ",\n      {" : "\n      {", out);
        fputs("\"ruleId\": \"" ZEMBRIX_SARIF_LEAK_RULE
              "\", \"ruleIndex\": 0, \"level\": \"error\", \"message\": {\"text\": ",
              out);
        zembrix_report_site_message_(out, site, located);
        fputs("}, ", out);
        zembrix_report_site_properties_(out, site);
        zembrix_sites_site_fingerprint(site, name, fingerprint);
        fprintf(out, ", \"partialFingerprints\": {\"" ZEMBRIX_SARIF_FINGERPRINT "\": \"%s\"}", fingerprint);
        if (located) {
            fputs(", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": ", out);
            zembrix_report_uri_(out, site->file);
            fputs("}, \"region\": {\"startLine\": ", out);
            zembrix_sites_json_long_(out, site->line);
            fputs("}}}]", out);
        } else if (zembrix_report_real_file_(site->hint)) {
            /* The test's source file: the best place known, without a line. */
            fputs(", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": ", out);
            zembrix_report_uri_(out, site->hint);
            fputs("}}}]", out);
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
