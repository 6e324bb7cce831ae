/* jansson under the fault sweep: its malloc and free (json_set_alloc_funcs)
 * are the hooks; a document is read, changed, packed into and written out
 * again, every allocation failing in turn. */
#include <jansson.h>

#include "hooked_verdict.h"

/* jansson's types take the hooks as they are. */
static const json_malloc_t kHookMalloc = zembrix_hook_malloc;
static const json_free_t kHookFree = zembrix_hook_free;

static const char kDocument[] =
    "{\"tool\": \"sweep\", \"leaks\": ["
    "{\"file\": \"parse.c\", \"line\": 42, \"size\": 24},"
    "{\"file\": \"main.c\", \"line\": 7, \"size\": 100, \"stack\": [\"a\", \"b\", \"c\"]}],"
    "\"total\": 124.5, \"done\": true, \"note\": null}";

static void session(void *ctx) {
    const int plant = *(const int *)ctx; /* leave the text written out behind */
    json_error_t error;
    json_t *root, *leaks, *added = NULL;
    char *text = NULL;
    /* jansson sets the error's code only where it reports one: a failure
     * before it starts reading (its reader's buffer) leaves it as it was,
     * which must then read as no reason given, not as the stack's bytes. */
    memset(&error, 0, sizeof error);
    root = json_loads(kDocument, 0, &error);
    if (!root) {
        tracker.told += json_error_code(&error) == json_error_out_of_memory;
        return;
    }
    leaks = json_object_get(root, "leaks");
    if (json_array_size(leaks) != 2) {
        printf("jansson: %zu leaks read, 2 in the document\n", json_array_size(leaks));
        exit(1);
    }
    added = json_pack("{s:s, s:i, s:[i, i]}", "file", "io.c", "line", 310, "sizes", 1, 2);
    if (!added || json_array_append_new(leaks, added) != 0 ||
        json_object_set_new(root, "count", json_integer((json_int_t)json_array_size(leaks))) != 0 ||
        !(text = json_dumps(root, JSON_SORT_KEYS | JSON_INDENT(2)))) {
        ++tracker.told;
    } else if (!strstr(text, "\"count\": 3")) {
        printf("jansson: the text written out lacks the count:\n%s\n", text);
        exit(1);
    }
    json_decref(root);
    if (!plant) tracked_free(text); /* through the free jansson was given */
}

int main(void) {
    static const int clean = 0, planted = 1;
    int failed;
    track_through(NULL);
    json_set_alloc_funcs(tracked_malloc, tracked_free);
    (void)kHookMalloc;
    (void)kHookFree;
    failed = hooked_verdict("jansson", session, (void *)&clean, 2000, "libjansson.so.4", NULL);
    failed |=
        hooked_verdict("jansson", session, (void *)&planted, 2000, "libjansson.so.4", "File: libjansson.so.4");
    return failed;
}
