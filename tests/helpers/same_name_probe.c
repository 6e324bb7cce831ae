/* Two writers that pick the same report name, as two processes with one id
 * and one instance would (a reused pid; two pid namespaces sharing the
 * directory): each with a claim of its own, each with one block at the
 * marked line.
 *   same_name_probe DIR
 * Both reports must land, under two names, each saying the instance its
 * name has; zembrix-report then merges two blocks at one site, from two
 * processes. */
#include <stdio.h>

#include <zembrix/detail/sites.h>

static int write_one(const char *dir) {
    zembrix_sites table;
    zembrix_sites_record r;
    zembrix_sites_claim claim = {0, (char *)0, {0}};
    zembrix_sites_info info;
    char error[1024];
    int result;
    memset(&r, 0, sizeof r);
    memset(&info, 0, sizeof info);
    zembrix_sites_init(&table);
    r.file = "same_name_probe.c";
    r.line = 1; /* same name: the one site */
    r.size = 8;
    r.blocks = 1;
    r.placed = 1;
    if (zembrix_sites_add(&table, &r, (zembrix_sites_ref *)0) != 0) return -1;
    info.program = "same_name_probe";
    info.pid = 4242;
    info.collector = "at-exit";
    info.library = "located";
    info.instance = "0badcafe";
    info.claim = &claim;
    result = zembrix_sites_write_report_dir(dir, &table, &info, error, sizeof error);
    if (result != 0) fprintf(stderr, "%s\n", error);
    else printf("%s\n", claim.path);
    zembrix_sites_free_claim(&claim);
    zembrix_sites_free(&table);
    return result;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    return write_one(argv[1]) == 0 && write_one(argv[1]) == 0 ? 0 : 1;
}
