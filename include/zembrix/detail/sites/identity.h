/*
 * zembrix/detail/sites/identity.h - what makes a site the site it is, in one place
 * for the header collectors (through zembrix/detail/sites.h) and zembrix-report
 * (which includes this header on its own): the key a site is found by, the
 * fingerprint taken from that key, the rules of a suppression pattern and
 * the names a SARIF log gives the findings. Never included by a user.
 * Header-only C that compiles as C++; nothing here allocates.
 *
 * A site's key is its kind and:
 *   - (FILE, LINE) for a site with a place (LINE 0 where none is known);
 *   - (PROGRAM, CONTEXT) for a leak with no place at all (the plain
 *     library): one site per program and context, since the contexts of two
 *     programs (their at-exit checks, say) may read alike.
 *
 * The fingerprint is the lowercase hex (16 digits) of FNV-1a 64 over the
 * key's text, which no two keys share:
 *   - with a place:  FILE "\n" LINE;
 *   - without one:   "\n" LINE "\n" N "\n" PROGRAM CONTEXT "\n", where N is
 *     the program's length in bytes, in decimal.
 * The last line of a text tells the kinds apart: digits for a placed leak,
 * nothing for a place-less one. Another kind of site ends its text with a
 * line of its own name after a leak's text of its key (so "FILE\nLINE\nNAME"),
 * and so shares no fingerprint with a leak, nor a leak's fingerprints change.
 *
 * A stacked place (zembrix/detail/sites/stack.h: the hooks' call stack, line
 * 0) is keyed by its key text in place of FILE: the library frames before
 * the host frame and the host frame, each as MODULE: SYMBOL+0xOFF (or
 * MODULE+0xOFF, or ?), joined by " <- "; line 0. No path and no run-time
 * address is in it, nor the host's callers, so zembrix-report, which keys a
 * stack so without a symbolizer, gives it the same fingerprint.
 */
#ifndef ZEMBRIX_SITES_IDENTITY_H
#define ZEMBRIX_SITES_IDENTITY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zembrix/detail/sites/stack.h>

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_IDENTITY_FN_ static __attribute__((unused))
#else
#  define ZEMBRIX_IDENTITY_FN_ static
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the names a SARIF log gives (report.h and zembrix-report alike) */
#define ZEMBRIX_SARIF_SCHEMA \
  "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json"
#define ZEMBRIX_SARIF_DRIVER "Zembrix"
#define ZEMBRIX_SARIF_LEAK_RULE "zembrix/leak"
#define ZEMBRIX_SARIF_LEAK_NAME "MemoryLeak"
#define ZEMBRIX_SARIF_LEAK_SHORT "Memory allocated and never released"
#define ZEMBRIX_SARIF_LEAK_FULL                                                                     \
  "Blocks allocated at this place were still allocated when the leak check ran: the program never " \
  "released them."
#define ZEMBRIX_SARIF_FINGERPRINT "zembrixSite/v1"
#define ZEMBRIX_SARIF_REFUSAL_RULE "zembrix/refused-release"
#define ZEMBRIX_SARIF_REFUSAL_NAME "RefusedRelease"
#define ZEMBRIX_SARIF_REFUSAL_SHORT "A release the allocator refused"
#define ZEMBRIX_SARIF_REFUSAL_FULL                                                                    \
  "The program released a pointer the allocator did not hold: one released already (a double free), " \
  "one it never handed out, or one whose block address is null. Nothing was released."
#define ZEMBRIX_SARIF_REFUSAL_FINGERPRINT "zembrixRefusal/v1"

/* ---- kinds of site */
#define ZEMBRIX_SITE_LEAK 0

/* A site's key. Texts are given with their lengths (a report's JSON may
 * hold any byte); NULL with length 0 is an empty text. */
typedef struct zembrix_sites_key {
    int kind;         /* ZEMBRIX_SITE_LEAK */
    const char *file; /* NULL: no place */
    size_t file_length;
    uint64_t line;       /* 0 where unknown */
    const char *program; /* no place only: the program's base name, empty where unknown */
    size_t program_length;
    const char *context; /* no place only: the test or run, empty where none */
    size_t context_length;
} zembrix_sites_key;

#define ZEMBRIX_SITES_FNV_OFFSET_ UINT64_C(14695981039346656037)
#define ZEMBRIX_SITES_FNV_PRIME_ UINT64_C(1099511628211)

ZEMBRIX_IDENTITY_FN_ uint64_t zembrix_sites_fnv1a(uint64_t hash, const void *bytes, size_t n) {
    const unsigned char *at = (const unsigned char *)bytes;
    size_t i;
    for (i = 0; i < n; ++i) {
        hash ^= at[i];
        hash *= (uint64_t)ZEMBRIX_SITES_FNV_PRIME_;
    }
    return hash;
}

/* `value` in decimal, ending at digits[23]: the C runtimes do not all take
 * %llu. */
static const char *zembrix_identity_decimal_(char digits[24], uint64_t value) {
    size_t at = 23;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return digits + at;
}

/* The line a record of a collector is keyed by: its own where the place is
 * a whole name with a line, 0 for every other (a cut name, a place without
 * a line, a negative line, no place at all). */
ZEMBRIX_IDENTITY_FN_ long zembrix_sites_key_line(const char *file, int placed, int cut, long line) {
    return file && placed && !cut && line >= 1 ? line : 0;
}

/* The key of C strings (any of them NULL). */
ZEMBRIX_IDENTITY_FN_ zembrix_sites_key zembrix_sites_make_key(int kind, const char *file, long line,
                                                              const char *program, const char *context) {
    zembrix_sites_key k;
    memset(&k, 0, sizeof k);
    k.kind = kind;
    k.file = file;
    k.file_length = file ? strlen(file) : 0;
    k.line = line < 0 ? 0 : (uint64_t)line;
    if (!file) {
        k.program = program;
        k.program_length = program ? strlen(program) : 0;
        k.context = context;
        k.context_length = context ? strlen(context) : 0;
    }
    return k;
}

/* The key text of the place FILE (`n` bytes) at LINE where it is a stacked
 * place, written like snprintf into `out` (of `size` bytes), never longer
 * than FILE: its length. (size_t)-1 for any other place, whose key text is
 * FILE itself. */
ZEMBRIX_IDENTITY_FN_ size_t zembrix_sites_stacked_key(const char *file, size_t n, long line, char *out, size_t size) {
    zembrix_stack stack;
    if (!file || line != 0 || !zembrix_stack_read(file, n, &stack)) return (size_t)-1;
    return zembrix_stack_key(&stack, out, size);
}

/* The name that ends the key text of a kind other than a leak (NULL for a
 * leak's): a new kind gives its name here, and its sites their own
 * fingerprints. */
static const char *zembrix_identity_kind_name_(int kind) {
    (void)kind;
    return (const char *)0;
}

/* The FNV-1a 64 of the key's text (above), without writing the text. */
ZEMBRIX_IDENTITY_FN_ uint64_t zembrix_sites_key_hash(const zembrix_sites_key *k) {
    char digits[24];
    const char *number = zembrix_identity_decimal_(digits, k->line);
    uint64_t hash = ZEMBRIX_SITES_FNV_OFFSET_;
    if (k->file) hash = zembrix_sites_fnv1a(hash, k->file, k->file_length);
    hash = zembrix_sites_fnv1a(hash, "\n", 1);
    hash = zembrix_sites_fnv1a(hash, number, strlen(number));
    if (!k->file) {
        number = zembrix_identity_decimal_(digits, (uint64_t)k->program_length);
        hash = zembrix_sites_fnv1a(hash, "\n", 1);
        hash = zembrix_sites_fnv1a(hash, number, strlen(number));
        hash = zembrix_sites_fnv1a(hash, "\n", 1);
        if (k->program) hash = zembrix_sites_fnv1a(hash, k->program, k->program_length);
        if (k->context) hash = zembrix_sites_fnv1a(hash, k->context, k->context_length);
        hash = zembrix_sites_fnv1a(hash, "\n", 1);
    }
    if (zembrix_identity_kind_name_(k->kind)) {
        const char *name = zembrix_identity_kind_name_(k->kind);
        hash = zembrix_sites_fnv1a(hash, "\n", 1);
        hash = zembrix_sites_fnv1a(hash, name, strlen(name));
    }
    return hash;
}

ZEMBRIX_IDENTITY_FN_ void zembrix_sites_key_fingerprint(const zembrix_sites_key *k, char hex[17]) {
    static const char kHex[] = "0123456789abcdef";
    uint64_t hash = zembrix_sites_key_hash(k);
    int i;
    for (i = 15; i >= 0; --i) {
        hex[i] = kHex[hash & 0xF];
        hash >>= 4;
    }
    hex[16] = '\0';
}

/* ---- suppression patterns: one a line, matched against a site's
 * FILE:LINE as a whole (FILE empty where there is no place); `*` matches
 * any run of characters, everything else is literal; `#` starts a comment;
 * blank space around a pattern is not part of it. */
#define ZEMBRIX_SITES_PATTERN_MAX 4096
/* The messages of a suppression file that cannot be used, after "PATH: " or
 * "PATH:LINE: ". */
#define ZEMBRIX_SITES_UNREADABLE "cannot read the suppression file: "
#define ZEMBRIX_SITES_MALFORMED "malformed suppression pattern: "

/* An iterative match: on a mismatch, the last `*` takes one more character
 * and the rest is tried again. Quadratic at worst, never recursive, so a
 * pattern of many stars costs time, not stack. */
ZEMBRIX_IDENTITY_FN_ int zembrix_sites_glob_n(const char *pattern, size_t pattern_length, const char *subject,
                                              size_t subject_length) {
    size_t p = 0, s = 0, star = 0, resume = 0;
    int starred = 0;
    while (s < subject_length) {
        if (p < pattern_length && pattern[p] == '*') {
            star = ++p;
            resume = s;
            starred = 1;
        } else if (p < pattern_length && pattern[p] == subject[s]) {
            ++p;
            ++s;
        } else if (starred) {
            p = star;
            s = ++resume;
        } else {
            return 0;
        }
    }
    while (p < pattern_length && pattern[p] == '*') ++p;
    return p == pattern_length;
}

ZEMBRIX_IDENTITY_FN_ int zembrix_sites_glob(const char *pattern, const char *subject) {
    return zembrix_sites_glob_n(pattern, strlen(pattern), subject, strlen(subject));
}

static int zembrix_identity_blank_(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

/* The pattern on the line from `*start` to `*end` (no newline): the comment
 * and the blank space around it taken off. Gives back its length; 0: the
 * line holds none. */
ZEMBRIX_IDENTITY_FN_ size_t zembrix_sites_pattern_of_line(const char **start, const char **end) {
    const char *hash = (const char *)memchr(*start, '#', (size_t)(*end - *start));
    if (hash) *end = hash;
    while (*start < *end && zembrix_identity_blank_(**start)) ++*start;
    while (*end > *start && zembrix_identity_blank_((*end)[-1])) --*end;
    return (size_t)(*end - *start);
}

/* Why `pattern` (of `n` bytes) can never be used, or NULL when it can. */
ZEMBRIX_IDENTITY_FN_ const char *zembrix_sites_pattern_problem(const char *pattern, size_t n) {
    size_t i, digits = 0;
    int star = 0;
    if (n > ZEMBRIX_SITES_PATTERN_MAX) return "longer than 4096 bytes";
    for (i = 0; i < n; ++i) {
        const unsigned char c = (unsigned char)pattern[i];
        if (c < 0x20 || c == 0x7F) return "a control character";
        if (c == '*') star = 1;
    }
    if (star) return (const char *)0;
    while (digits < n && pattern[n - 1 - digits] >= '0' && pattern[n - 1 - digits] <= '9') ++digits;
    if (digits == 0 || digits == n || pattern[n - 1 - digits] != ':')
        return "no '*' and no ':LINE' at the end, so it matches nothing";
    return (const char *)0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_IDENTITY_H */
