/*
 * zembrix/detail/sites/json.h - fingerprints and the process report's JSON of
 * zembrix/detail/sites.h. Included by zembrix/detail/sites.h only.
 */
#ifndef ZEMBRIX_SITES_JSON_H
#define ZEMBRIX_SITES_JSON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Of the key text: a stacked place's key (FILE where memory ran out for
 * it), or FILE. */
ZEMBRIX_SITES_FN_ void zembrix_sites_fingerprint(const char *file, long line, const char *program, const char *context,
                                                 char hex[17]) {
    /* The table lives only for this call: it is handed to the key text lookup below, and it is
       freed only after the fingerprint has been taken, because key.file may point to text that the
       lookup returned. */
    zembrix_sites table;
    zembrix_sites_key key;
    zembrix_sites_init(&table);
    key = zembrix_sites_make_key(ZEMBRIX_SITE_LEAK, file, line, program, context);
    /* With a null result the key keeps the plain FILE it was made from, so a fingerprint comes out
       either way. The length has to change together with the pointer. */
    if (file && (file = zembrix_sites_key_text_(&table, file, line)) != (const char *)0) {
        key.file = file;
        key.file_length = strlen(file);
    }
    zembrix_sites_key_fingerprint(&key, hex);
    zembrix_sites_free(&table);
}

/* Works from the key text and key context already stored in the site, so unlike
   zembrix_sites_fingerprint it needs no table. A site without stored key text falls back to its
   file. */
ZEMBRIX_SITES_FN_ void zembrix_sites_site_fingerprint(const zembrix_site *site, const char *program, char hex[17]) {
    const zembrix_sites_key key = zembrix_sites_make_key(ZEMBRIX_SITE_LEAK, site->key_ ? site->key_ : site->file,
                                                         site->line, program, site->key_context_);
    zembrix_sites_key_fingerprint(&key, hex);
}

/* The length of the UTF-8 sequence at `at`, or 0 where it is not valid
 * UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a
 * surrogate, a code point past U+10FFFF). */
static size_t zembrix_sites_utf8_length_(const unsigned char *at) {
    const unsigned char c = at[0];
    /* The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so three bytes. Continuation
       bytes (0x80 to 0xBF) and 0xF8 upwards match no case and give 0, which also skips the loop
       and the range checks. */
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    size_t k;
    for (k = 1; k < n; ++k) {
        /* Returning at the first byte that is no continuation keeps the reads inside the string,
           since at[k] is looked at only after every byte before it was found non-zero. */
        if ((at[k] & 0xC0) != 0x80) return 0; /* the terminator stops here too */
    }
    /* 0xC0 and 0xC1 could only spell values below 0x80: C1 BF would be 0x7F, which fits in one
       byte. */
    if (n == 2 && c < 0xC2) return 0;
    /* E0 A0 starts at U+0800, the first value that needs three bytes; ED A0 would start at U+D800,
       the first surrogate. */
    if (n == 3 && ((c == 0xE0 && at[1] < 0xA0) || (c == 0xED && at[1] >= 0xA0))) return 0;
    /* F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F holds the last
       ones, up to U+10FFFF. */
    if (n == 4 && ((c == 0xF0 && at[1] < 0x90) || c > 0xF4 || (c == 0xF4 && at[1] >= 0x90))) return 0;
    return n;
}

/* A null text becomes the bare word null, which a reader can tell from the empty string "". */
ZEMBRIX_SITES_FN_ void zembrix_sites_json_string(FILE *out, const char *text) {
    const unsigned char *at = (const unsigned char *)text;
    if (!text) {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    while (*at) {
        const unsigned char c = *at;
        const size_t n = zembrix_sites_utf8_length_(at);
        /* Only one byte is skipped, so reading picks up again at the next valid character: E2 82
           41 gives two replacement characters and then "A". */
        if (n == 0) {
            fputs("\\ufffd", out);
            ++at;
        } else if (n > 1) {
            fwrite(at, 1, n, out);
            at += n;
        } else {
            if (c == '"' || c == '\\') {
                fputc('\\', out);
                fputc(c, out);
            } else if (c == '\n') {
                fputs("\\n", out);
            } else if (c < 0x20 || c == 0x7F) {
                fprintf(out, "\\u%04x", (unsigned)c);
            } else {
                fputc(c, out);
            }
            ++at;
        }
    }
    fputc('"', out);
}

static void zembrix_sites_json_number_(FILE *out, uint64_t value) {
    /* The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator. */
    char digits[24];
    fputs(zembrix_sites_decimal_(digits, value), out);
}

static void zembrix_sites_json_long_(FILE *out, long value) {
    if (value < 0) fputc('-', out);
    /* Adding 1 before negating keeps the smallest long from overflowing. For -5: -(-5 + 1) is 4,
       plus 1 is 5, after the sign already written. */
    zembrix_sites_json_number_(out, value < 0 ? (uint64_t)(-(value + 1)) + 1 : (uint64_t)value);
}

/* A site's figures from "blocks" to its contexts, as object members under
 * the names given (the report's JSON and SARIF's property bag name them
 * apart). */
static void zembrix_sites_json_figures_(FILE *out, const zembrix_site *s, const char *const names[6]) {
    /* The names go out unescaped and are taken by position: blocks, bytes, smallest size, largest
       size, contexts, folded contexts. The braces, and the commas before and after these members,
       are the caller's to write. */
    size_t i;
    fprintf(out, "\"%s\": ", names[0]);
    zembrix_sites_json_number_(out, s->blocks);
    fprintf(out, ", \"%s\": ", names[1]);
    zembrix_sites_json_number_(out, s->bytes);
    fprintf(out, ", \"%s\": ", names[2]);
    /* A site with no known size gets null for both limits, so it isn't mistaken for one whose
       blocks had size 0. */
    if (s->sized)
        zembrix_sites_json_number_(out, (uint64_t)s->min_size);
    else
        fputs("null", out);
    fprintf(out, ", \"%s\": ", names[3]);
    if (s->sized)
        zembrix_sites_json_number_(out, (uint64_t)s->max_size);
    else
        fputs("null", out);
    fprintf(out, ", \"%s\": [", names[4]);
    for (i = 0; i < s->contexts_count; ++i) {
        if (i) fputs(", ", out);
        zembrix_sites_json_string(out, s->contexts[i]);
    }
    fprintf(out, "], \"%s\": ", names[5]);
    zembrix_sites_json_number_(out, s->contexts_folded);
}

ZEMBRIX_SITES_FN_ void zembrix_sites_json_site(FILE *out, const zembrix_site *s) {
    /* The order must match the positions zembrix_sites_json_figures_ reads. */
    static const char *const kNames[6] = {"blocks", "bytes", "min_size", "max_size", "contexts", "contexts_folded"};
    fputs("{\"file\": ", out);
    zembrix_sites_json_string(out, s->file);
    fputs(", \"line\": ", out);
    zembrix_sites_json_long_(out, s->line);
    fputs(", ", out);
    zembrix_sites_json_figures_(out, s, kNames);
    fputs(", \"hint\": ", out);
    zembrix_sites_json_string(out, s->hint);
    fputs(", \"suppressed_by\": ", out);
    zembrix_sites_json_string(out, s->suppressed_by);
    fputc('}', out);
}

/* A kept record, in the shape report.h has always written. */
static void zembrix_sites_json_record_(FILE *out, const zembrix_sites_record *r) {
    fputs("{\"file\": ", out);
    zembrix_sites_json_string(out, r->file);
    if (r->placed) {
        fputs(", \"line\": ", out);
        zembrix_sites_json_long_(out, r->line);
        fputs(", \"size\": ", out);
        zembrix_sites_json_number_(out, (uint64_t)r->size);
    } else {
        fputs(", \"line\": null, \"size\": null", out);
    }
    fputs(", \"blocks\": ", out);
    zembrix_sites_json_long_(out, r->blocks);
    fputs(", \"folded\": ", out);
    /* The blocks beyond the first: a record standing for 3 blocks gives "blocks" 3 and "folded" 2. */
    zembrix_sites_json_long_(out, r->blocks - 1);
    fputs(r->cut ? ", \"cut\": true, \"context\": " : ", \"cut\": false, \"context\": ", out);
    zembrix_sites_json_string(out, r->context);
    fputc('}', out);
}

/* Returns 0, or -1 when sorting or writing failed. A null info still gives a report, with its text
   members and pid null and its refusals 0. */
ZEMBRIX_SITES_FN_ int zembrix_sites_write_json(FILE *out, zembrix_sites *t, const zembrix_sites_info *info) {
    const zembrix_site **sorted;
    const size_t n = zembrix_sites_sorted(t, &sorted);
    size_t i;
    /* Tested before the first write, so this failure leaves the stream untouched. The test is on
       the array, not on n: a count of 0 is written as an empty list. */
    if (!sorted) return -1;
    fputs("{\n  \"format\": \"zembrix-leaks\",\n  \"version\": 1,\n  \"program\": ", out);
    zembrix_sites_json_string(out, info ? info->program : (const char *)0);
    fputs(",\n  \"pid\": ", out);
    if (info && info->pid >= 0)
        zembrix_sites_json_long_(out, info->pid);
    else
        fputs("null", out);
    if (info) {
        /* What tells this process apart from another with its pid, as its
         * report's file name gives it: two processes of one program and pid
         * are two for the merge. */
        char own[9];
        const char *instance = info->instance;
        /* A null instance is worked out here, while an empty one leaves the member out altogether. */
        if (!instance) {
            zembrix_sites_instance(own);
            instance = own;
        }
        if (*instance) {
            fputs(",\n  \"instance\": ", out);
            zembrix_sites_json_string(out, instance);
        }
    }
    fputs(",\n  \"collector\": ", out);
    zembrix_sites_json_string(out, info ? info->collector : (const char *)0);
    fputs(",\n  \"library\": ", out);
    zembrix_sites_json_string(out, info ? info->library : (const char *)0);
    fputs(",\n  \"leaks\": [", out);
    for (i = 0; i < t->records_count; ++i) {
        fputs(i ? ",\n    " : "\n    ", out);
        zembrix_sites_json_record_(out, &t->records[i]);
    }
    /* The closing bracket goes on its own line only after at least one record, so an empty list
       reads []. */
    fputs(t->records_count ? "\n  ],\n  \"records_folded\": " : "],\n  \"records_folded\": ", out);
    zembrix_sites_json_number_(out, t->records_folded);
    fputs(",\n  \"sites\": [", out);
    for (i = 0; i < n; ++i) {
        fputs(i ? ",\n    " : "\n    ", out);
        zembrix_sites_json_site(out, sorted[i]);
    }
    fputs(n ? "\n  ]" : "]", out);
    if (info && info->suppressions) {
        const zembrix_sites_suppressions *s = info->suppressions;
        fputs(",\n  \"suppressions\": {\"file\": ", out);
        zembrix_sites_json_string(out, s->file);
        fputs(", \"patterns\": [", out);
        for (i = 0; i < s->count; ++i) {
            fputs(i ? ",\n    {\"pattern\": " : "\n    {\"pattern\": ", out);
            zembrix_sites_json_string(out, s->patterns[i].text);
            fputs(", \"line\": ", out);
            zembrix_sites_json_long_(out, s->patterns[i].line);
            fputs(", \"matched\": ", out);
            zembrix_sites_json_number_(out, s->patterns[i].matched);
            fputc('}', out);
        }
        fputs(s->count ? "\n  ]}" : "]}", out);
    }
    fputs(",\n  \"refusals\": ", out);
    zembrix_sites_json_number_(out, info ? (uint64_t)info->refusals : 0);
    if (info && info->refused) {
        fputs(",\n  \"refused\": ", out);
        /* By now the document is begun and the member's name is out, so -1 means a partial report
           that the caller must discard, as zembrix_sites_write_report_dir does by removing its
           temporary file. */
        if (zembrix_sites_json_refused(out, info->refused) != 0) return -1;
    }
    if (info && info->crashes_count > 0) {
        fputs(",\n  \"crashes\": [", out);
        for (i = 0; i < info->crashes_count; ++i) {
            const zembrix_sites_crash *c = &info->crashes[i];
            char context[64];
            fputs(i ? ",\n    {\"cause\": " : "\n    {\"cause\": ", out);
            zembrix_sites_json_string(out, c->cause);
            fputs(", \"file\": ", out);
            zembrix_sites_json_string(out, c->file);
            fputs(", \"line\": ", out);
            /* A line number means something only beside a file, so a crash without one gets null. */
            if (c->file)
                zembrix_sites_json_long_(out, c->line);
            else
                fputs("null", out);
            fputs(", \"run\": ", out);
            zembrix_sites_json_long_(out, c->run);
            fputs(", \"allocation\": ", out);
            zembrix_sites_json_long_(out, c->allocation);
            /* The fixed text is 17 characters and a 64-bit long takes at most 20, so 64 bytes hold
               the whole context. */
            snprintf(context, sizeof context, "fault sweep, run %ld", c->run);
            fputs(", \"context\": ", out);
            zembrix_sites_json_string(out, context);
            fputc('}', out);
        }
        fputs("\n  ]", out);
    }
    fputs("\n}\n", out);
    /* The writes above go unchecked because the stream's error flag stays set once one fails.
       Output still buffered can fail later, so the caller has to check its flush and close too. */
    return ferror(out) ? -1 : 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_JSON_H */
