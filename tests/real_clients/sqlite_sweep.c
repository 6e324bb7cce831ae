/* SQLite under the fault sweep: its memory methods (SQLITE_CONFIG_MALLOC) on
 * Zembrix, and a run that starts the library, opens an in-memory database,
 * creates, fills and queries a table, closes it and shuts the library down,
 * every allocation failing in turn. */
#include <sqlite3.h>
#include <string.h>

#include "hooked_verdict.h"

/* The adapter's table is SQLite's, field for field. */
_Static_assert(sizeof(struct zembrix_sqlite_mem_methods) == sizeof(sqlite3_mem_methods), "the tables differ");
static void as_sqlite_methods(const struct zembrix_sqlite_mem_methods *from, sqlite3_mem_methods *to) {
    to->xMalloc = from->xMalloc;
    to->xFree = from->xFree;
    to->xRealloc = from->xRealloc;
    to->xSize = from->xSize;
    to->xRoundup = from->xRoundup;
    to->xInit = from->xInit;
    to->xShutdown = from->xShutdown;
    to->pAppData = from->pAppData;
}

static sqlite3_mem_methods hooks;

TRACKED void *tracked_sqlite_malloc(int size) {
    void *block = hooks.xMalloc(size);
    hold(block);
    return block;
}
TRACKED void tracked_sqlite_free(void *block) {
    release(block);
    hooks.xFree(block);
}
TRACKED void *tracked_sqlite_realloc(void *block, int size) {
    void *moved;
    if (block && !let_go(block)) ++tracker.refused;
    moved = hooks.xRealloc(block, size);
    if (moved || block) hold(moved ? moved : block);
    return moved;
}

static const char *const kTracking[] = {"tracked_sqlite_malloc", "tracked_sqlite_free", "tracked_sqlite_realloc",
                                        NULL};

static const char *const kStatements[] = {
    "CREATE TABLE leak(file TEXT, line INTEGER, size INTEGER)",
    "INSERT INTO leak VALUES('parse.c', 42, 24), ('parse.c', 42, 24), ('main.c', 7, 100)",
    "CREATE INDEX by_place ON leak(file, line)",
    "UPDATE leak SET size = size * 2 WHERE file = 'main.c'",
};

static void session(void *ctx) {
    const int plant = *(const int *)ctx; /* leave a formatted text behind when the query ran */
    sqlite3 *db = NULL;
    sqlite3_stmt *query = NULL;
    size_t i;
    int rc;
    if ((rc = sqlite3_initialize()) != SQLITE_OK) goto done;
    /* Even a failed open may give back a handle, which close releases. */
    if ((rc = sqlite3_open(":memory:", &db)) != SQLITE_OK) goto done;
    for (i = 0; i < sizeof kStatements / sizeof kStatements[0]; ++i) {
        if ((rc = sqlite3_exec(db, kStatements[i], NULL, NULL, NULL)) != SQLITE_OK) goto done;
    }
    rc = sqlite3_prepare_v2(db, "SELECT file, sum(size) FROM leak GROUP BY file ORDER BY 2", -1, &query, NULL);
    if (rc != SQLITE_OK) goto done;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) (void)sqlite3_column_text(query, 0);
    if (rc == SQLITE_DONE && plant) (void)sqlite3_mprintf("%s:%d", "planted", 1);
done:
    tracker.told += rc == SQLITE_NOMEM;
    sqlite3_finalize(query);
    sqlite3_close(db);
    /* Each run starts SQLite afresh, so a block it kept for itself between
     * runs could not be taken from under it by the check. */
    sqlite3_shutdown();
}

int main(void) {
    static const int clean = 0, planted = 1;
    struct zembrix_sqlite_mem_methods methods;
    sqlite3_mem_methods tracking = {tracked_sqlite_malloc, tracked_sqlite_free, tracked_sqlite_realloc, NULL, NULL,
                                    NULL, NULL, NULL};
    int failed;
    zembrix_hook_sqlite_methods(&methods);
    as_sqlite_methods(&methods, &hooks);
    tracking.xSize = hooks.xSize;
    tracking.xRoundup = hooks.xRoundup;
    tracking.xInit = hooks.xInit;
    tracking.xShutdown = hooks.xShutdown;
    track_through(kTracking);
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &tracking) != SQLITE_OK) return 2;
    failed = hooked_verdict("sqlite", session, (void *)&clean, 5000, "libsqlite3.so.0", NULL);
    failed |= hooked_verdict("sqlite", session, (void *)&planted, 5000, "libsqlite3.so.0", "File: libsqlite3.so.0");
    return failed;
}
