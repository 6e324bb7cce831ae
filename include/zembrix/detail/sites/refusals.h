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

static const char *const zembrix_sites_refusal_kinds_[ZEMBRIX_SITES_REFUSED_KINDS] = {"wild", "null"};

/* Adds the refusal `text` warns of, under `context` and `hint` (either may
 * be NULL): its kind, or -1 where `text` is no refusal (nothing added).
 * Memory from the C library only; the caller's lock held. */
ZEMBRIX_SITES_FN_ int zembrix_sites_refused_add(zembrix_sites_refused *s, const char *text, const char *context,
                                                const char *hint) {
    const int kind = zembrix_protocol_refusal_kind(text);
    zembrix_sites_record r;
    zembrix_protocol_place place;
    size_t length = 0;
    char name[ZEMBRIX_PROTOCOL_WARNING_BUFFER];
    if (kind < 0) return -1;
    memset(&r, 0, sizeof r);
    ++s->count;
    if (zembrix_protocol_refusal_place(text, &place)) {
        r.file = place.name;
        r.line = place.line;
        r.placed = !place.cut;
        r.cut = place.cut;
        length = place.name_length;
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
