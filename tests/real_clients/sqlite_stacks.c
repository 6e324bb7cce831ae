/* Two leaks through one SQLite function, from two lines of this program:
 * two sqlite3_mprintf texts, never released (SQLite's memory methods on
 * the hooks). The at-exit check writes them into ZEMBRIX_REPORT_DIR;
 * check_stacks.py finds the lines by their `leak:` comments.
 *   sqlite_stacks both|first   (first: only the first leak) */
#include <sqlite3.h>
#include <string.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/check_at_exit.h>
#include <zembrix/hooks.h>

_Static_assert(sizeof(struct zembrix_sqlite_mem_methods) == sizeof(sqlite3_mem_methods), "the tables differ");

char *keep_file(void) {
    char *text = sqlite3_mprintf("%s", "parse.c"); /* leak: first */
    return text;
}
char *keep_line(void) {
    char *text = sqlite3_mprintf("%d", 42); /* leak: second */
    return text;
}

int main(int argc, char **argv) {
    const int both = argc < 2 || strcmp(argv[1], "first") != 0;
    struct zembrix_sqlite_mem_methods hooks;
    sqlite3_mem_methods methods;
    int kept;
    if (zembrix_check_at_exit(3) != 0) return 2;
    zembrix_hook_sqlite_methods(&hooks);
    memcpy(&methods, &hooks, sizeof methods);
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK) return 2;
    kept = keep_file() != NULL;
    if (both) kept &= keep_line() != NULL;
    /* What SQLite keeps for itself goes; the texts stay. */
    sqlite3_shutdown();
    return kept ? 0 : 2;
}
