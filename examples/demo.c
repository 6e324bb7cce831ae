/* A small host with the usual mistakes: blocks it forgets, a string it
 * releases twice, and a pointer it never allocated. Built twice from this one
 * source: against ZembrixSite (file and line on every call, a full leak
 * report) and against ZembrixBare (the same checks, only a count). */
#include <stdio.h>
#include <string.h>

#include <zembrix/calls.h>

#ifdef ZEMBRIX_LOCATED
#define BUILD "ZembrixSite"
#else
#define BUILD "ZembrixBare"
#endif

struct row {
    int id;
    char text[60];
};

static void say(const char *what) {
    printf("-- %s\n", what);
    fflush(stdout); /* warnings go to stderr: keep the two in order */
}

static struct row *make_row(int id) {
    struct row *r = (struct row *)XZ_MALLOC(sizeof *r);
    if (r) {
        r->id = id;
        snprintf(r->text, sizeof r->text, "row %d", id);
    }
    return r;
}

int main(void) {
    struct row *rows[6];
    int *histogram;
    char *buffer;
    char *title;
    char *tags[3];
    int local = 0;
    int i;
    int leaked;

    printf("== demo against %s ==\n", BUILD);
    for (i = 0; i < 6; ++i) rows[i] = make_row(i); /* six blocks from one line */
    histogram = (int *)XZ_CALLOC(16, sizeof *histogram);
    buffer = (char *)XZ_MALLOC(32);
    buffer = (char *)XZ_REALLOC(buffer, 128); /* grows: reported at this line */
    title = XZ_STRDUP("quarterly figures");
    for (i = 0; i < 3; ++i) tags[i] = (char *)XZ_MALLOC(8); /* the last blocks: a run to the end */
    if (!rows[5] || !histogram || !buffer || !title || !tags[2]) return 1;
    strcpy(buffer, title);

    XZ_FREE(rows[5]);     /* the last row is released properly */
    say("releasing the title twice");
    XZ_FREE(title);
    XZ_FREE(title);       /* second release: refused */
    say("releasing a pointer that was never allocated");
    XZ_FREE(&local);      /* not ours: refused */

    say("checking for leaks");
    leaked = ZembrixCheckAndFree();
    printf("ZembrixCheckAndFree() released %d leaked blocks\n\n", leaked);
    return 0;
}
