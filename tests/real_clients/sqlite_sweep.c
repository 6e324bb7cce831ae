/* SQLite under the fault sweep: its memory methods (SQLITE_CONFIG_MALLOC) on
 * Zembrix, and a run that starts the library, opens an in-memory database,
 * creates, fills and queries a table, closes it and shuts the library down,
 * every allocation failing in turn. */
#include <sqlite3.h>
#include <string.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include "sweep_verdict.h"

/* SQLite asks blocks their size; Zembrix does not tell it, so each block
 * carries its size in front, 16 bytes to keep the alignment. */
#define PREFIX 16

static void *mem_malloc(int n) {
    char *p = (char *)XZ_MALLOC((size_t)n + PREFIX);
    if (!p) return NULL;
    memcpy(p, &n, sizeof n);
    return p + PREFIX;
}
static void mem_free(void *p) {
    if (p) XZ_FREE((char *)p - PREFIX);
}
static void *mem_realloc(void *p, int n) {
    char *q;
    if (!p) return mem_malloc(n);
    q = (char *)XZ_REALLOC((char *)p - PREFIX, (size_t)n + PREFIX);
    if (!q) return NULL;
    memcpy(q, &n, sizeof n);
    return q + PREFIX;
}
static int mem_size(void *p) {
    int n;
    memcpy(&n, (char *)p - PREFIX, sizeof n);
    return n;
}
static int mem_roundup(int n) { return (n + 7) & ~7; }
static int mem_init(void *data) {
    (void)data;
    return SQLITE_OK;
}
static void mem_shutdown(void *data) { (void)data; }

static const char *const kStatements[] = {
    "CREATE TABLE leak(file TEXT, line INTEGER, size INTEGER)",
    "INSERT INTO leak VALUES('parse.c', 42, 24), ('parse.c', 42, 24), ('main.c', 7, 100)",
    "CREATE INDEX by_place ON leak(file, line)",
    "UPDATE leak SET size = size * 2 WHERE file = 'main.c'",
};

static void session(void *ctx) {
    sqlite3 *db = NULL;
    sqlite3_stmt *query = NULL;
    size_t i;
    int rc;
    (void)ctx;
    ++sweep_runs;
    if ((rc = sqlite3_initialize()) != SQLITE_OK) goto done;
    /* Even a failed open may give back a handle, which close releases. */
    if ((rc = sqlite3_open(":memory:", &db)) != SQLITE_OK) goto done;
    for (i = 0; i < sizeof kStatements / sizeof kStatements[0]; ++i) {
        if ((rc = sqlite3_exec(db, kStatements[i], NULL, NULL, NULL)) != SQLITE_OK) goto done;
    }
    rc = sqlite3_prepare_v2(db, "SELECT file, sum(size) FROM leak GROUP BY file ORDER BY 2", -1, &query, NULL);
    if (rc != SQLITE_OK) goto done;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) (void)sqlite3_column_text(query, 0);
done:
    sweep_told += rc == SQLITE_NOMEM;
    sqlite3_finalize(query);
    sqlite3_close(db);
    /* Each run starts SQLite afresh, so a block it kept for itself between
     * runs could not be taken from under it by the check. */
    sqlite3_shutdown();
}

int main(void) {
    static const sqlite3_mem_methods methods = {mem_malloc, mem_free,    mem_realloc, mem_size,
                                                mem_roundup, mem_init, mem_shutdown, NULL};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return 2;
    return sweep_verdict("sqlite", session, NULL, 5000, 0);
}
