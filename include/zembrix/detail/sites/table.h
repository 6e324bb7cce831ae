/*
 * zembrix/detail/sites/table.h - the site table of zembrix/detail/sites.h: records folded
 * into sites through a hash table, contexts and hints interned once, the
 * first records kept. Included by zembrix/detail/sites.h only.
 */
#ifndef ZEMBRIX_SITES_TABLE_H
#define ZEMBRIX_SITES_TABLE_H

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static uint32_t zembrix_sites_fold_hash_(uint64_t hash) { return (uint32_t)(hash ^ (hash >> 32)); }

static char *zembrix_sites_copy_(const char *text, size_t length) {
    char *copy = (char *)(malloc)(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* Saturating sums: a report's figures never wrap. */
static uint64_t zembrix_sites_add_u64_(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
static uint64_t zembrix_sites_mul_u64_(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

ZEMBRIX_SITES_FN_ void zembrix_sites_init(zembrix_sites *t) { memset(t, 0, sizeof *t); }

ZEMBRIX_SITES_FN_ void zembrix_sites_free(zembrix_sites *t) {
    size_t i;
    for (i = 0; i < t->count; ++i) {
        (free)((void *)t->sites[i].file);
        (free)((void *)t->sites[i].key_);
        (free)((void *)t->sites[i].contexts);
    }
    for (i = 0; i < t->texts_capacity_; ++i) (free)(t->texts_[i]);
    (free)(t->sites);
    (free)(t->records);
    (free)(t->buckets_);
    (free)(t->texts_);
    (free)(t->pairs_);
    (free)((void *)t->sorted_);
    (free)(t->scratch_);
    memset(t, 0, sizeof *t);
}

/* The one copy of the `length` bytes at `text` in the table (open
 * addressing, kept under half full); NULL when memory ran out (*failed set). */
static const char *zembrix_sites_intern_n_(zembrix_sites *t, const char *text, size_t length, int *failed) {
    size_t at, mask;
    if (2 * (t->texts_count_ + 1) > t->texts_capacity_) {
        const size_t capacity = t->texts_capacity_ ? 2 * t->texts_capacity_ : 64;
        char **grown = (char **)(calloc)(capacity, sizeof *grown);
        size_t i;
        if (!grown) {
            *failed = 1;
            return (const char *)0;
        }
        for (i = 0; i < t->texts_capacity_; ++i) {
            char *old = t->texts_[i];
            if (!old) continue;
            at = (size_t)zembrix_sites_fnv1a(ZEMBRIX_SITES_FNV_OFFSET_, old, strlen(old)) & (capacity - 1);
            while (grown[at]) at = (at + 1) & (capacity - 1);
            grown[at] = old;
        }
        (free)(t->texts_);
        t->texts_ = grown;
        t->texts_capacity_ = capacity;
    }
    mask = t->texts_capacity_ - 1;
    at = (size_t)zembrix_sites_fnv1a(ZEMBRIX_SITES_FNV_OFFSET_, text, length) & mask;
    while (t->texts_[at]) {
        if (strncmp(t->texts_[at], text, length) == 0 && t->texts_[at][length] == '\0')
            return t->last_text_ = t->texts_[at];
        at = (at + 1) & mask;
    }
    t->texts_[at] = zembrix_sites_copy_(text, length);
    if (!t->texts_[at]) {
        *failed = 1;
        return (const char *)0;
    }
    ++t->texts_count_;
    return t->last_text_ = t->texts_[at];
}

/* The one copy of `text` in the table; NULL for NULL. */
static const char *zembrix_sites_intern_(zembrix_sites *t, const char *text, int *failed) {
    if (!text) return (const char *)0;
    if (text == t->last_text_) return text; /* one of the table's own: no need to look it up */
    return zembrix_sites_intern_n_(t, text, strlen(text), failed);
}

/* The table's hash of a key (zembrix/detail/sites/identity.h's, less the program:
 * one table is one process's). A context is interned, so its address stands
 * for its text. */
static uint32_t zembrix_sites_key_hash_(const char *file, long line, const char *context) {
    uint64_t hash = ZEMBRIX_SITES_FNV_OFFSET_;
    if (file) {
        hash = zembrix_sites_fnv1a(hash, file, strlen(file));
    } else {
        hash = zembrix_sites_fnv1a(hash, "\0", 1);                  /* no place: never the hash of a name */
        hash = zembrix_sites_fnv1a(hash, &context, sizeof context); /* interned: its address is its identity */
    }
    hash = zembrix_sites_fnv1a(hash, &line, sizeof line);
    return zembrix_sites_fold_hash_(hash);
}

/* `file` is the key text: a stacked place's key, or the place itself. */
static int zembrix_sites_same_key_(const zembrix_site *s, uint32_t hash, const char *file, long line,
                                   const char *context) {
    if (s->hash_ != hash || s->line != line) return 0;
    if (!file) return !s->file && s->key_context_ == context;
    return s->file && strcmp(s->key_ ? s->key_ : s->file, file) == 0;
}

/* The key text of the place `file` at `line`: `file` itself, or a stacked
 * place's key in the table's scratch text (valid until the next lookup);
 * NULL when memory ran out. */
static const char *zembrix_sites_key_text_(zembrix_sites *t, const char *file, long line) {
    size_t n;
    if (!file || line != 0) return file;
    n = strlen(file);
    if (zembrix_sites_stacked_key(file, n, line, (char *)0, 0) == (size_t)-1) return file;
    if (n + 1 > t->scratch_capacity_) {
        char *grown = (char *)(realloc)(t->scratch_, n + 1);
        if (!grown) return (const char *)0;
        t->scratch_ = grown;
        t->scratch_capacity_ = n + 1;
    }
    (void)zembrix_sites_stacked_key(file, n, line, t->scratch_, n + 1); /* never longer than the place */
    return t->scratch_;
}

/* Room for one more site, with the buckets rebuilt at twice the sites. */
static int zembrix_sites_reserve_site_(zembrix_sites *t) {
    if (t->count == t->capacity) {
        const size_t capacity = t->capacity ? 2 * t->capacity : 64;
        zembrix_site *grown = (zembrix_site *)(realloc)(t->sites, capacity * sizeof *grown);
        if (!grown) return -1;
        t->sites = grown;
        t->capacity = capacity;
    }
    if (t->count + 1 > t->bucket_count_ / 2) {
        const size_t count = t->bucket_count_ ? 2 * t->bucket_count_ : 128;
        size_t *buckets = (size_t *)(calloc)(count, sizeof *buckets);
        size_t i;
        if (!buckets) return -1;
        for (i = 0; i < t->count; ++i) {
            const size_t at = t->sites[i].hash_ & (count - 1);
            t->sites[i].next_ = buckets[at];
            buckets[at] = i + 1;
        }
        (free)(t->buckets_);
        t->buckets_ = buckets;
        t->bucket_count_ = count;
    }
    return 0;
}

/* The index of the site of a key, made if new; (size_t)-1 when memory ran out. */
static size_t zembrix_sites_find_(zembrix_sites *t, const char *file, long line, const char *context) {
    const char *key = zembrix_sites_key_text_(t, file, line);
    uint32_t hash;
    size_t at, index;
    zembrix_site *s;
    if (file && !key) return (size_t)-1;
    hash = zembrix_sites_key_hash_(key, line, context);
    if (t->bucket_count_) {
        for (index = t->buckets_[hash & (t->bucket_count_ - 1)]; index; index = t->sites[index - 1].next_) {
            if (zembrix_sites_same_key_(&t->sites[index - 1], hash, key, line, context)) return index - 1;
        }
    }
    if (zembrix_sites_reserve_site_(t) != 0) return (size_t)-1;
    s = &t->sites[t->count];
    memset(s, 0, sizeof *s);
    if (file) {
        s->file = zembrix_sites_copy_(file, strlen(file));
        if (!s->file) return (size_t)-1;
    }
    if (key != file) {
        s->key_ = zembrix_sites_copy_(key, strlen(key));
        if (!s->key_) {
            (free)((void *)s->file);
            s->file = (const char *)0;
            return (size_t)-1;
        }
    }
    s->line = line;
    s->key_context_ = context;
    s->hash_ = hash;
    at = hash & (t->bucket_count_ - 1);
    s->next_ = t->buckets_[at];
    t->buckets_[at] = t->count + 1;
    return t->count++;
}

/* Whether (site, context) was counted past the site's kept contexts; adds
 * it if not. -1 when memory ran out. */
static int zembrix_sites_seen_pair_(zembrix_sites *t, size_t site, const char *context) {
    size_t at, mask;
    uint64_t hash;
    if (2 * (t->pairs_count_ + 1) > t->pairs_capacity_) {
        const size_t capacity = t->pairs_capacity_ ? 2 * t->pairs_capacity_ : 64;
        struct zembrix_sites_pair_ *grown = (struct zembrix_sites_pair_ *)(calloc)(capacity, sizeof *grown);
        size_t i;
        if (!grown) return -1;
        for (i = 0; i < t->pairs_capacity_; ++i) {
            const struct zembrix_sites_pair_ *old = &t->pairs_[i];
            if (!old->text) continue;
            hash = zembrix_sites_fnv1a(zembrix_sites_fnv1a(ZEMBRIX_SITES_FNV_OFFSET_, &old->site, sizeof old->site),
                                       &old->text, sizeof old->text);
            at = (size_t)hash & (capacity - 1);
            while (grown[at].text) at = (at + 1) & (capacity - 1);
            grown[at] = *old;
        }
        (free)(t->pairs_);
        t->pairs_ = grown;
        t->pairs_capacity_ = capacity;
    }
    mask = t->pairs_capacity_ - 1;
    hash = zembrix_sites_fnv1a(zembrix_sites_fnv1a(ZEMBRIX_SITES_FNV_OFFSET_, &site, sizeof site), &context,
                               sizeof context);
    at = (size_t)hash & mask;
    while (t->pairs_[at].text) {
        if (t->pairs_[at].site == site && t->pairs_[at].text == context) return 1;
        at = (at + 1) & mask;
    }
    t->pairs_[at].site = site;
    t->pairs_[at].text = context;
    ++t->pairs_count_;
    return 0;
}

/* Counts `context` among the site's: kept while there is room, counted
 * once past it. */
static int zembrix_sites_add_context_(zembrix_sites *t, size_t index, const char *context) {
    zembrix_site *s = &t->sites[index];
    size_t i;
    int seen;
    if (!context) return 0;
    for (i = 0; i < s->contexts_count; ++i) {
        if (s->contexts[i] == context) return 0;
    }
    if (s->contexts_count < ZEMBRIX_SITES_CONTEXTS_KEPT) {
        /* Room grows 1, 2, 4, ... 16: most sites see one context. */
        if ((s->contexts_count & (s->contexts_count - 1)) == 0) {
            const size_t room = s->contexts_count ? 2 * s->contexts_count : 1;
            const char **grown = (const char **)(realloc)((void *)s->contexts, room * sizeof *grown);
            if (!grown) return -1;
            s->contexts = grown;
        }
        s->contexts[s->contexts_count++] = context;
        return 0;
    }
    seen = zembrix_sites_seen_pair_(t, index, context);
    if (seen < 0) return -1;
    if (!seen) ++s->contexts_folded;
    return 0;
}

ZEMBRIX_SITES_FN_ int zembrix_sites_add(zembrix_sites *t, const zembrix_sites_record *r, zembrix_sites_ref *ref) {
    int failed = 0;
    const char *context, *hint;
    long line;
    size_t index;
    zembrix_site *s;
    if (ref) {
        ref->kept = -1;
        ref->site = (size_t)-1;
    }
    if (!r || r->blocks < 1) return -1;
    context = zembrix_sites_intern_(t, r->context, &failed);
    hint = zembrix_sites_intern_(t, r->hint, &failed);
    if (failed) return -1;
    line = zembrix_sites_key_line(r->file, r->placed, r->cut, r->line);
    index = zembrix_sites_find_(t, r->file, line, r->file ? (const char *)0 : context);
    if (index == (size_t)-1) return -1;
    if (t->records_count < ZEMBRIX_SITES_RECORDS_KEPT && !t->records) {
        t->records = (zembrix_sites_record *)(malloc)(ZEMBRIX_SITES_RECORDS_KEPT * sizeof *t->records);
        if (!t->records) return -1;
    }
    if (zembrix_sites_add_context_(t, index, context) != 0) return -1;
    s = &t->sites[index];
    s->blocks = zembrix_sites_add_u64_(s->blocks, (uint64_t)r->blocks);
    if (r->placed) {
        s->bytes = zembrix_sites_add_u64_(s->bytes, zembrix_sites_mul_u64_((uint64_t)r->size, (uint64_t)r->blocks));
        if (!s->sized || r->size < s->min_size) s->min_size = r->size;
        if (!s->sized || r->size > s->max_size) s->max_size = r->size;
        s->sized = 1;
    }
    if (!s->hint) s->hint = hint;
    if (ref) {
        ref->site = index;
        ref->size = r->size;
        ref->placed = r->placed;
    }
    if (t->records_count < ZEMBRIX_SITES_RECORDS_KEPT) {
        zembrix_sites_record *kept = &t->records[t->records_count];
        *kept = *r;
        kept->file = s->file; /* the site's copy: a name is copied once per site */
        /* A stack that folded into the site past its host frame is a text of
         * its own, kept once per table (the site's, should memory run out:
         * it shares the record's key). */
        if (s->key_ && strcmp(s->file, r->file) != 0) {
            int lost = 0;
            const char *own = zembrix_sites_intern_(t, r->file, &lost);
            if (own) kept->file = own;
        }
        kept->context = context;
        kept->hint = hint;
        if (ref) ref->kept = (long)t->records_count;
        ++t->records_count;
    } else {
        t->records_folded = zembrix_sites_add_u64_(t->records_folded, 1);
    }
    return 0;
}

ZEMBRIX_SITES_FN_ int zembrix_sites_adjust(zembrix_sites *t, zembrix_sites_ref *ref, long delta) {
    zembrix_site *s;
    uint64_t magnitude;
    if (!ref || ref->site >= t->count || delta == 0) return 0;
    s = &t->sites[ref->site];
    magnitude = delta < 0 ? (uint64_t)(-(delta + 1)) + 1 : (uint64_t)delta;
    if (delta > 0) {
        s->blocks = zembrix_sites_add_u64_(s->blocks, magnitude);
        if (ref->placed)
            s->bytes = zembrix_sites_add_u64_(s->bytes, zembrix_sites_mul_u64_(magnitude, (uint64_t)ref->size));
    } else {
        const uint64_t bytes = ref->placed ? zembrix_sites_mul_u64_(magnitude, (uint64_t)ref->size) : 0;
        s->blocks = s->blocks > magnitude ? s->blocks - magnitude : 0;
        s->bytes = s->bytes > bytes ? s->bytes - bytes : 0;
    }
    if (ref->kept >= 0 && (size_t)ref->kept < t->records_count) {
        zembrix_sites_record *r = &t->records[ref->kept];
        if (delta > 0) {
            r->blocks = r->blocks > LONG_MAX - delta ? LONG_MAX : r->blocks + delta;
        } else if (r->blocks + delta >= 1) {
            r->blocks += delta;
        } else {
            memmove(r, r + 1, (t->records_count - (size_t)ref->kept - 1) * sizeof *r);
            --t->records_count;
            ref->kept = -1;
            return 1;
        }
    }
    return 0;
}

/* NULL before any text. */
static int zembrix_sites_compare_texts_(const char *a, const char *b) {
    if (!a || !b) return (a != (const char *)0) - (b != (const char *)0);
    return strcmp(a, b);
}

static int zembrix_sites_order_(const void *left, const void *right) {
    const zembrix_site *a = *(const zembrix_site *const *)left, *b = *(const zembrix_site *const *)right;
    int by;
    if (a->bytes != b->bytes) return a->bytes > b->bytes ? -1 : 1;
    if (a->blocks != b->blocks) return a->blocks > b->blocks ? -1 : 1;
    by = zembrix_sites_compare_texts_(a->file, b->file);
    if (by) return by;
    if (a->line != b->line) return a->line < b->line ? -1 : 1;
    return zembrix_sites_compare_texts_(a->key_context_, b->key_context_);
}

ZEMBRIX_SITES_FN_ size_t zembrix_sites_sorted(zembrix_sites *t, const zembrix_site ***sorted) {
    size_t i, n = 0;
    const zembrix_site **all =
        (const zembrix_site **)(realloc)((void *)t->sorted_, (t->count ? t->count : 1) * sizeof *all);
    *sorted = (const zembrix_site **)0;
    if (!all) return 0;
    t->sorted_ = all;
    for (i = 0; i < t->count; ++i) {
        if (t->sites[i].blocks) all[n++] = &t->sites[i];
    }
    qsort((void *)all, n, sizeof *all, zembrix_sites_order_);
    *sorted = all;
    return n;
}

/* A text that grows in C library memory; `failed` once it could not. */
typedef struct zembrix_sites_text_ {
    char *text;
    size_t length, capacity;
    int failed;
} zembrix_sites_text_;

/* Room for `n` more bytes and a terminator: where they go, or NULL. */
static char *zembrix_sites_room_(zembrix_sites_text_ *b, size_t n) {
    if (b->failed) return (char *)0;
    if (b->length + n + 1 > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 256;
        char *grown;
        while (capacity < b->length + n + 1) capacity *= 2;
        grown = (char *)(realloc)(b->text, capacity);
        if (!grown) {
            b->failed = 1;
            return (char *)0;
        }
        b->text = grown;
        b->capacity = capacity;
    }
    return b->text + b->length;
}

static void zembrix_sites_append_(zembrix_sites_text_ *b, const char *text, size_t n) {
    char *at = zembrix_sites_room_(b, n);
    if (!at) return;
    memcpy(at, text, n);
    b->length += n;
    b->text[b->length] = '\0';
}

static void zembrix_sites_puts_(zembrix_sites_text_ *b, const char *text) {
    zembrix_sites_append_(b, text, strlen(text));
}

/* uint64_t in decimal, into `digits`. */
static const char *zembrix_sites_decimal_(char digits[24], uint64_t value) {
    return zembrix_identity_decimal_(digits, value);
}

static void zembrix_sites_put_number_(zembrix_sites_text_ *b, uint64_t value) {
    char digits[24];
    zembrix_sites_puts_(b, zembrix_sites_decimal_(digits, value));
}

static void zembrix_sites_put_long_(zembrix_sites_text_ *b, long value) {
    if (value < 0) zembrix_sites_puts_(b, "-");
    zembrix_sites_put_number_(b, value < 0 ? (uint64_t)(-(value + 1)) + 1 : (uint64_t)value);
}

/* "N block" / "N blocks" */
static void zembrix_sites_put_count_(zembrix_sites_text_ *b, uint64_t n, const char *word) {
    zembrix_sites_put_number_(b, n);
    zembrix_sites_puts_(b, " ");
    zembrix_sites_puts_(b, word);
    if (n != 1) zembrix_sites_puts_(b, "s");
}

/* Whether the stacked site `s` has a short name that another of the `n`
 * sites at `shown` (listed beside it) has too. */
static int zembrix_sites_name_shared_(const zembrix_site *s, const zembrix_site *const *shown, size_t n) {
    zembrix_stack mine, other;
    size_t i;
    if (!s->key_ || !zembrix_stack_read(s->file, strlen(s->file), &mine)) return 0;
    for (i = 0; i < n; ++i) {
        if (shown[i] == s || !shown[i]->key_) continue;
        if (zembrix_stack_read(shown[i]->file, strlen(shown[i]->file), &other) &&
            zembrix_stack_summaries_alike(&mine, &other))
            return 1;
    }
    return 0;
}

/* A site's place as a person reads it: FILE, FILE:LINE, or a stacked
 * place's host frame and the library's call into the hooks, short
 * (zembrix/detail/sites/stack.h), its paths and the host's callers left to
 * the report; with every library frame where `full` (its short name is
 * another's). */
static void zembrix_sites_put_place_(zembrix_sites_text_ *b, const zembrix_site *s, int full) {
    zembrix_stack stack;
    if (s->key_ && zembrix_stack_read(s->file, strlen(s->file), &stack)) {
        const size_t n =
            full ? zembrix_stack_summary_full(&stack, (char *)0, 0) : zembrix_stack_summary(&stack, (char *)0, 0);
        char *at = zembrix_sites_room_(b, n);
        if (!at) return;
        if (full)
            (void)zembrix_stack_summary_full(&stack, at, n + 1);
        else
            (void)zembrix_stack_summary(&stack, at, n + 1);
        b->length += n;
        return;
    }
    zembrix_sites_puts_(b, s->file);
    if (s->line) {
        zembrix_sites_puts_(b, ":");
        zembrix_sites_put_long_(b, s->line);
    }
}

/* One line of a summary: where, how much, in what. */
static void zembrix_sites_summary_line_(zembrix_sites_text_ *b, const zembrix_site *s, int full) {
    zembrix_sites_puts_(b, "  ");
    if (s->sized) {
        zembrix_sites_put_count_(b, s->bytes, "byte");
        zembrix_sites_puts_(b, " in ");
    }
    zembrix_sites_put_count_(b, s->blocks, "block");
    if (s->file) {
        zembrix_sites_puts_(b, " at ");
        zembrix_sites_put_place_(b, s, full);
    } else {
        zembrix_sites_puts_(b, " with no place");
        if (s->hint) {
            zembrix_sites_puts_(b, " (see ");
            zembrix_sites_puts_(b, s->hint);
            zembrix_sites_puts_(b, ")");
        }
    }
    if (s->contexts_count) {
        zembrix_sites_puts_(b, ", in ");
        zembrix_sites_puts_(b, s->contexts[0]);
        if (s->contexts_count > 1 || s->contexts_folded) {
            zembrix_sites_puts_(b, " and ");
            zembrix_sites_put_number_(b, (uint64_t)(s->contexts_count - 1) + s->contexts_folded);
            zembrix_sites_puts_(b, " more");
        }
    }
    zembrix_sites_puts_(b, "\n");
}

ZEMBRIX_SITES_FN_ long zembrix_sites_summary(zembrix_sites *t, char *out, size_t size) {
    const zembrix_site **sorted;
    const size_t n = zembrix_sites_sorted(t, &sorted);
    zembrix_sites_text_ b = {0, 0, 0, 0};
    const zembrix_site *top[ZEMBRIX_SITES_SUMMARY_TOP];
    uint64_t blocks = 0, bytes = 0;
    size_t i, shown = 0, open = 0, suppressed = 0;
    long length;
    if (!sorted) return -1;
    for (i = 0; i < n; ++i) {
        if (sorted[i]->suppressed_by) {
            ++suppressed;
            continue;
        }
        ++open;
        blocks = zembrix_sites_add_u64_(blocks, sorted[i]->blocks);
        bytes = zembrix_sites_add_u64_(bytes, sorted[i]->bytes);
    }
    zembrix_sites_puts_(&b, "Zembrix: ");
    zembrix_sites_put_count_(&b, blocks, "block");
    zembrix_sites_puts_(&b, " (");
    zembrix_sites_put_count_(&b, bytes, "byte");
    zembrix_sites_puts_(&b, " known) still allocated at ");
    zembrix_sites_put_count_(&b, open, "site");
    if (suppressed) {
        zembrix_sites_puts_(&b, ", ");
        zembrix_sites_put_count_(&b, suppressed, "site");
        zembrix_sites_puts_(&b, " suppressed");
    }
    zembrix_sites_puts_(&b, open ? "; the largest:\n" : "\n");
    for (i = 0; i < n && shown < ZEMBRIX_SITES_SUMMARY_TOP; ++i) {
        if (sorted[i]->suppressed_by) continue;
        top[shown++] = sorted[i];
    }
    for (i = 0; i < shown; ++i) zembrix_sites_summary_line_(&b, top[i], zembrix_sites_name_shared_(top[i], top, shown));
    if (open > shown) {
        zembrix_sites_puts_(&b, "  ... and ");
        zembrix_sites_put_count_(&b, open - shown, "more site");
        zembrix_sites_puts_(&b, "\n");
    }
    if (b.failed) {
        (free)(b.text);
        return -1;
    }
    if (size) {
        const size_t copied = b.length < size ? b.length : size - 1;
        memcpy(out, b.text, copied);
        out[copied] = '\0';
    }
    length = (long)b.length;
    (free)(b.text);
    return length;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_TABLE_H */
