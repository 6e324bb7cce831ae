/* PCRE2 under the fault sweep: a general context over the hooks, and from
 * it character tables, a compile context, a pattern with named groups, its
 * copy, match data and a match context; a match, a substring taken out and
 * a global substitution, every allocation failing in turn. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "hooked_verdict.h"

/* The hooks are PCRE2's own pair, as the compiler checks here. */
static void *(*const kHookMalloc)(PCRE2_SIZE, void *) = zembrix_hook_pcre2_malloc;
static void (*const kHookFree)(void *, void *) = zembrix_hook_pcre2_free;

TRACKED void *tracked_pcre2_malloc(PCRE2_SIZE size, void *user) {
    void *block = kHookMalloc(size, user);
    hold(block);
    return block;
}
TRACKED void tracked_pcre2_free(void *block, void *user) {
    release(block);
    kHookFree(block, user);
}

static const char *const kTracking[] = {"tracked_pcre2_malloc", "tracked_pcre2_free", NULL};

static const char kPattern[] = "(?<file>[\\w./]+):(?<line>\\d+)(?:\\s+\\((\\d+) bytes\\))?";
static const char kSubject[] = "leaks: parse.c:42 (24 bytes), main.c:7, lib/io.c:310 (4096 bytes)";
static const char kReplacement[] = "${line}@${file}";
static const char kReplaced[] = "leaks: 42@parse.c, 7@main.c, 310@lib/io.c";

/* PCRE2 says "no memory" as a match or substitution error, or as compile
 * error 21 ("failed to allocate heap memory"). */
static int out_of_memory(int code) { return code == PCRE2_ERROR_NOMEMORY || code == 100 + 21; }

static void session(void *ctx) {
    const int plant = *(const int *)ctx; /* keep a substring when all went well */
    pcre2_general_context *general = pcre2_general_context_create(tracked_pcre2_malloc, tracked_pcre2_free, NULL);
    pcre2_compile_context *compile = NULL;
    pcre2_match_context *context = NULL;
    pcre2_match_data *data = NULL;
    pcre2_code *code = NULL, *copy = NULL;
    const uint8_t *tables = NULL;
    PCRE2_UCHAR *line = NULL, replaced[128];
    PCRE2_SIZE offset, length = sizeof replaced;
    int rc = PCRE2_ERROR_NOMEMORY;
    if (!general || !(compile = pcre2_compile_context_create(general)) || !(tables = pcre2_maketables(general)))
        goto done;
    pcre2_set_character_tables(compile, tables);
    if (!(code = pcre2_compile((PCRE2_SPTR)kPattern, PCRE2_ZERO_TERMINATED, PCRE2_UTF, &rc, &offset, compile)))
        goto done;
    rc = PCRE2_ERROR_NOMEMORY;
    if (!(copy = pcre2_code_copy(code)) || !(context = pcre2_match_context_create(general)) ||
        !(data = pcre2_match_data_create_from_pattern(copy, general)))
        goto done;
    rc = pcre2_match(copy, (PCRE2_SPTR)kSubject, PCRE2_ZERO_TERMINATED, 0, 0, data, context);
    if (rc < 0) goto done;
    if ((rc = pcre2_substring_get_byname(data, (PCRE2_SPTR) "line", &line, &offset)) < 0) goto done;
    if (strcmp((const char *)line, "42") != 0) {
        printf("pcre2: the first line matched is %s, not 42\n", (const char *)line);
        exit(1);
    }
    rc = pcre2_substitute(copy, (PCRE2_SPTR)kSubject, PCRE2_ZERO_TERMINATED, 0,
                          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED, NULL, context,
                          (PCRE2_SPTR)kReplacement, PCRE2_ZERO_TERMINATED, replaced, &length);
    if (rc >= 0 && strcmp((const char *)replaced, kReplaced) != 0) {
        printf("pcre2: the substitution gave \"%s\"\n", (const char *)replaced);
        exit(1);
    }
    if (rc >= 0 && plant) line = NULL;
done:
    tracker.told += out_of_memory(rc);
    pcre2_substring_free(line);
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_code_free(copy);
    pcre2_code_free(code);
    if (tables) pcre2_maketables_free(general, tables);
    pcre2_compile_context_free(compile);
    pcre2_general_context_free(general);
}

int main(void) {
    static const int clean = 0, planted = 1;
    int failed;
    track_through(kTracking);
    failed = hooked_verdict("pcre2", session, (void *)&clean, 2000, "libpcre2-8.so.0", NULL);
    failed |= hooked_verdict("pcre2", session, (void *)&planted, 2000, "libpcre2-8.so.0", "File: libpcre2-8.so.0");
    return failed;
}
