/*
 * zembrix/detail/sites/suppressions.h - suppression files of zembrix/detail/sites.h: read,
 * checked line by line and matched against "FILE:LINE" by the rules of
 * zembrix/detail/sites/identity.h; a stacked place against each of its
 * frames and its host frame, as zembrix-report matches one. Included by zembrix/detail/sites.h only.
 */
#ifndef ZEMBRIX_SITES_SUPPRESSIONS_H
#define ZEMBRIX_SITES_SUPPRESSIONS_H

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

ZEMBRIX_SITES_FN_ void zembrix_sites_free_suppressions(zembrix_sites_suppressions *s) {
    size_t i;
    for (i = 0; i < s->count; ++i) (free)(s->patterns[i].text);
    (free)(s->patterns);
    (free)(s->file);
    memset(s, 0, sizeof *s);
}

/* The whole of a file, in C library memory; NULL with errno set. */
static char *zembrix_sites_read_all_(const char *path, size_t *length) {
    FILE *in = fopen(path, "rb");
    char *text = (char *)0;
    size_t capacity = 0;
    int error = 0;
    *length = 0;
    if (!in) return (char *)0;
    for (;;) {
        size_t got;
        if (*length + 4096 + 1 > capacity) {
            char *grown;
            capacity = capacity ? 2 * capacity : 8192;
            grown = (char *)(realloc)(text, capacity);
            if (!grown) {
                error = ENOMEM;
                break;
            }
            text = grown;
        }
        got = fread(text + *length, 1, capacity - *length - 1, in);
        *length += got;
        if (got == 0) {
            if (ferror(in)) error = errno ? errno : EIO;
            break;
        }
    }
    fclose(in);
    if (error) {
        (free)(text);
        errno = error;
        return (char *)0;
    }
    text[*length] = '\0';
    return text;
}

ZEMBRIX_SITES_FN_ int zembrix_sites_load_suppressions(zembrix_sites_suppressions *s, const char *path, char *error,
                                                      size_t error_size) {
    size_t length, at = 0;
    long line = 0;
    char *text;
    memset(s, 0, sizeof *s);
    if (error_size) error[0] = '\0';
    text = zembrix_sites_read_all_(path, &length);
    if (!text) {
        if (error_size) snprintf(error, error_size, "%s: " ZEMBRIX_SITES_UNREADABLE "%s", path, strerror(errno));
        return -1;
    }
    s->file = zembrix_sites_copy_(path, strlen(path));
    if (!s->file) goto out_of_memory;
    /* A UTF-8 byte-order mark, as some editors on Windows start a file
     * with: no part of the first pattern. */
    if (length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) at = 3;
    while (at < length) {
        const char *start = text + at, *end = (const char *)memchr(start, '\n', length - at);
        const char *why;
        if (!end) end = text + length;
        at = (size_t)(end - text) + 1;
        ++line;
        if (zembrix_sites_pattern_of_line(&start, &end) == 0) continue;
        why = zembrix_sites_pattern_problem(start, (size_t)(end - start));
        if (why) {
            if (error_size) snprintf(error, error_size, "%s:%ld: " ZEMBRIX_SITES_MALFORMED "%s", path, line, why);
            (free)(text);
            zembrix_sites_free_suppressions(s);
            return -1;
        }
        if ((s->count & (s->count - 1)) == 0) {
            const size_t room = s->count ? 2 * s->count : 1;
            zembrix_sites_pattern *grown = (zembrix_sites_pattern *)(realloc)(s->patterns, room * sizeof *grown);
            if (!grown) goto out_of_memory;
            s->patterns = grown;
        }
        s->patterns[s->count].text = zembrix_sites_copy_(start, (size_t)(end - start));
        if (!s->patterns[s->count].text) goto out_of_memory;
        s->patterns[s->count].line = line;
        s->patterns[s->count].matched = 0;
        ++s->count;
    }
    (free)(text);
    return 0;
out_of_memory:
    if (error_size) snprintf(error, error_size, "%s: out of memory reading the suppression file", path);
    (free)(text);
    zembrix_sites_free_suppressions(s);
    return -1;
}

/* "FILE:LINE" into `*subject` (grown as needed); -1 when memory ran out. */
static int zembrix_sites_subject_(char **subject, size_t *capacity, const char *file, long line) {
    char digits[24];
    const char *number = zembrix_sites_decimal_(digits, line < 0 ? 0 : (uint64_t)line);
    const size_t n = (file ? strlen(file) : 0), m = strlen(number);
    if (n + m + 2 > *capacity) {
        char *grown = (char *)(realloc)(*subject, n + m + 2);
        if (!grown) return -1;
        *subject = grown;
        *capacity = n + m + 2;
    }
    if (n) memcpy(*subject, file, n);
    (*subject)[n] = ':';
    memcpy(*subject + n + 1, number, m + 1);
    return 0;
}

/* Room for `n` bytes in `*subject`; -1 when memory ran out. */
static int zembrix_sites_subject_room_(char **subject, size_t *capacity, size_t n) {
    char *grown;
    if (n <= *capacity) return 0;
    grown = (char *)(realloc)(*subject, n);
    if (!grown) return -1;
    *subject = grown;
    *capacity = n;
    return 0;
}

/* What a pattern is matched against for the place FILE at LINE, into
 * `*subject`, each ending in its NUL: "FILE:LINE"; for a stacked place, each
 * frame's "TEXT:0" (the subject of a one-frame place of it, so a pattern
 * for a library's places keeps working) and the host frame as the site's
 * key names it. Gives back how many, 0 when memory ran out. */
static size_t zembrix_sites_subjects_(char **subject, size_t *capacity, const char *file, long line) {
    zembrix_stack stack;
    zembrix_stack_frame frame;
    size_t at = 0, used = 0, count = 0, n;
    if (!file || line != 0 || !zembrix_stack_read(file, strlen(file), &stack))
        return zembrix_sites_subject_(subject, capacity, file, line) == 0 ? 1 : 0;
    n = stack.length + 3 * stack.count + zembrix_stack_frame_text(&stack.host_frame, (char *)0, 0) + 1;
    if (zembrix_sites_subject_room_(subject, capacity, n) != 0) return 0;
    while (zembrix_stack_next(&stack, &at, &frame)) {
        memcpy(*subject + used, frame.text, frame.length);
        memcpy(*subject + used + frame.length, ":0", 3);
        used += frame.length + 3;
        ++count;
    }
    (void)zembrix_stack_frame_text(&stack.host_frame, *subject + used, n - used);
    return count + 1;
}

/* The first pattern that matches any one of the `count` subjects. */
static zembrix_sites_pattern *zembrix_sites_first_match_(const zembrix_sites_suppressions *s, const char *subject,
                                                         size_t count) {
    size_t i, k;
    for (i = 0; i < s->count; ++i) {
        const char *at = subject;
        for (k = 0; k < count; ++k, at += strlen(at) + 1) {
            if (zembrix_sites_glob(s->patterns[i].text, at)) return &s->patterns[i];
        }
    }
    return (zembrix_sites_pattern *)0;
}

ZEMBRIX_SITES_FN_ zembrix_sites_pattern *zembrix_sites_match(const zembrix_sites_suppressions *s, const char *file,
                                                             long line) {
    char *subject = (char *)0;
    size_t capacity = 0, count;
    zembrix_sites_pattern *found;
    if (!s || !s->count || (count = zembrix_sites_subjects_(&subject, &capacity, file, line)) == 0) {
        (free)(subject);
        return (zembrix_sites_pattern *)0;
    }
    found = zembrix_sites_first_match_(s, subject, count);
    (free)(subject);
    return found;
}

ZEMBRIX_SITES_FN_ int zembrix_sites_suppress(zembrix_sites *t, zembrix_sites_suppressions *s) {
    char *subject = (char *)0;
    size_t capacity = 0, i, count;
    int failed = 0;
    for (i = 0; i < s->count; ++i) s->patterns[i].matched = 0;
    for (i = 0; i < t->count; ++i) {
        zembrix_site *site = &t->sites[i];
        zembrix_sites_pattern *p;
        site->suppressed_by = (const char *)0;
        if (!site->blocks || !s->count) continue;
        count = zembrix_sites_subjects_(&subject, &capacity, site->file, site->line);
        if (count == 0) {
            failed = -1;
            continue;
        }
        p = zembrix_sites_first_match_(s, subject, count);
        if (!p) continue;
        site->suppressed_by = p->text;
        p->matched = zembrix_sites_add_u64_(p->matched, site->blocks);
    }
    (free)(subject);
    return failed;
}

ZEMBRIX_SITES_FN_ const zembrix_sites_pattern *zembrix_sites_next_stale(const zembrix_sites_suppressions *s,
                                                                        const zembrix_sites_pattern *after) {
    size_t i = after ? (size_t)(after - s->patterns) + 1 : 0;
    for (; i < s->count; ++i) {
        if (s->patterns[i].matched == 0) return &s->patterns[i];
    }
    return (const zembrix_sites_pattern *)0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_SUPPRESSIONS_H */
