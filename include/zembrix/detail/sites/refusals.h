/*
 * zembrix/detail/sites/refusals.h - the releases the library refused, grouped by
 * kind and by the place that asked for them, for a process report.
 * Included by zembrix/detail/sites.h only.
 *
 * A refusal is read from the library's warning: "Wild pointer!\n..." (a
 * pointer released twice, or one the library never handed out: the library
 * cannot tell them apart) is kind "wild"; "Attempt to free Null pointer..."
 * (a pointer whose block address is null) is kind "null". The located
 * library ends either with "At: FILE: Line N\n", the releasing call's
 * place; the plain library names none. A refusal site is the key
 * (kind, file, line) for a located one, line 0 where the name was cut or
 * the line is below 1, and (kind, context) for one without a place: one
 * table of sites per kind, so a refusal never shares a site with a leak or
 * with a refusal of the other kind at the same place.
 */
#ifndef ZEMBRIX_SITES_REFUSALS_H
#define ZEMBRIX_SITES_REFUSALS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library's warning buffer: a warning this long less its terminator
 * was cut there. */
#define ZEMBRIX_SITES_WARNING_BUFFER 1024

static const char *const zembrix_sites_refusal_kinds_[ZEMBRIX_SITES_REFUSED_KINDS] = {"wild", "null"};

/* Which kind `text` is a warning of, or -1 where it is none. */
ZEMBRIX_SITES_FN_ int zembrix_sites_refusal_kind(const char *text) {
    if (!text) return -1;
    if (strncmp(text, "Wild pointer!\n", 14) == 0) return ZEMBRIX_SITES_REFUSED_WILD;
    if (strncmp(text, "Attempt to free Null pointer", 28) == 0) return ZEMBRIX_SITES_REFUSED_NULL;
    return -1;
}

/* Reads the place a refusal warning ends with into `r` (file pointing into
 * `text`, `length` its bytes): 0 where it names none. Read from the end, as
 * the name may hold anything (": Line " among it). */
static int zembrix_sites_refusal_place_(const char *text, zembrix_sites_record *r, size_t *length) {
    const char *at = strstr(text, "\nAt: "), *name, *end, *digits;
    long line = 0;
    int negative = 0;
    if (!at) return 0;
    name = at + 5;
    end = name + strlen(name);
    r->file = name;
    if ((size_t)(end - text) == ZEMBRIX_SITES_WARNING_BUFFER - 1 && end > name && end[-1] == '\n') {
        /* Cut at the library's buffer: no line is left to read. */
        *length = (size_t)(end - 1 - name);
        r->cut = 1;
        return 1;
    }
    if (end == name || end[-1] != '\n') return 0;
    digits = end - 1;
    while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == end - 1) return 0;
    if (digits > name && digits[-1] == '-') negative = 1;
    if ((size_t)(digits - negative - name) < 7 || memcmp(digits - negative - 7, ": Line ", 7) != 0) return 0;
    {
        const char *d;
        for (d = digits; d < end - 1; ++d) {
            if (line > (LONG_MAX - 9) / 10) break; /* past any int32_t: no line */
            line = line * 10 + (*d - '0');
        }
        if (d < end - 1) line = 0;
    }
    *length = (size_t)(digits - negative - 7 - name);
    r->line = negative ? 0 : line;
    r->placed = 1;
    return 1;
}

/* Adds the refusal `text` warns of, under `context` and `hint` (either may
 * be NULL): its kind, or -1 where `text` is no refusal (nothing added).
 * Memory from the C library only; the caller's lock held. */
ZEMBRIX_SITES_FN_ int zembrix_sites_refused_add(zembrix_sites_refused *s, const char *text, const char *context,
                                                const char *hint) {
    const int kind = zembrix_sites_refusal_kind(text);
    zembrix_sites_record r;
    size_t length = 0;
    char name[ZEMBRIX_SITES_WARNING_BUFFER];
    if (kind < 0) return -1;
    memset(&r, 0, sizeof r);
    ++s->count;
    if (zembrix_sites_refusal_place_(text, &r, &length)) {
        /* Longer than any warning of the library's (a text handed to a
         * collector's procedure by other code): kept cut, as the library
         * would have cut it. */
        if (length >= sizeof name) {
            length = sizeof name - 1;
            r.line = 0;
            r.placed = 0;
            r.cut = 1;
        }
        memcpy(name, r.file, length);
        name[length] = '\0';
        r.file = name;
    } else {
        r.file = (const char *)0;
        r.line = 0;
        r.placed = 0;
        r.cut = 0;
    }
    r.blocks = 1;
    r.context = context;
    r.hint = hint;
    if (zembrix_sites_add(&s->kinds[kind], &r, (zembrix_sites_ref *)0) != 0) s->lost = 1;
    return kind;
}

ZEMBRIX_SITES_FN_ void zembrix_sites_refused_free(zembrix_sites_refused *s) {
    int k;
    for (k = 0; k < ZEMBRIX_SITES_REFUSED_KINDS; ++k) zembrix_sites_free(&s->kinds[k]);
    memset(s, 0, sizeof *s);
}

ZEMBRIX_SITES_FN_ int zembrix_sites_json_refused(FILE *out, zembrix_sites_refused *s) {
    int k, first = 1;
    fputc('[', out);
    for (k = 0; k < ZEMBRIX_SITES_REFUSED_KINDS; ++k) {
        const zembrix_site **sorted;
        const size_t n = zembrix_sites_sorted(&s->kinds[k], &sorted);
        size_t i, c;
        if (!sorted) return -1;
        for (i = 0; i < n; ++i) {
            const zembrix_site *site = sorted[i];
            fputs(first ? "\n    {\"kind\": \"" : ",\n    {\"kind\": \"", out);
            first = 0;
            fputs(zembrix_sites_refusal_kinds_[k], out);
            fputs("\", \"file\": ", out);
            zembrix_sites_json_string(out, site->file);
            fputs(", \"line\": ", out);
            zembrix_sites_json_long_(out, site->line);
            fputs(", \"count\": ", out);
            zembrix_sites_json_number_(out, site->blocks);
            fputs(", \"contexts\": [", out);
            for (c = 0; c < site->contexts_count; ++c) {
                if (c) fputs(", ", out);
                zembrix_sites_json_string(out, site->contexts[c]);
            }
            fputs("], \"contexts_folded\": ", out);
            zembrix_sites_json_number_(out, site->contexts_folded);
            fputs(", \"hint\": ", out);
            zembrix_sites_json_string(out, site->hint);
            fputc('}', out);
        }
    }
    fputs(first ? "]" : "\n  ]", out);
    return 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_REFUSALS_H */
