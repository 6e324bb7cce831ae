/* Two leaks through one expat function, from two lines of this program:
 * two parse buffers XML_GetBuffer allocated, which the program keeps past
 * the parser's end (the suite's free function passes over them), as a
 * host that holds on to a buffer its library gave back would. expat's call
 * that hands its caller a block outright, XML_MemMalloc, jumps straight to
 * the suite's function and leaves no frame of its own; a parser left
 * unfreed is allocated by a function the library does not name. The
 * at-exit check writes the leaks into ZEMBRIX_REPORT_DIR; check_stacks.py
 * finds the lines by their `leak:` comments.
 *   expat_stacks both|first   (first: only the first leak) */
#include <expat.h>
#include <string.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/check_at_exit.h>
#include <zembrix/hooks.h>

static struct zembrix_expat_suite hooks;
static void *kept[2];

static void free_unless_kept(void *block) {
    if (block && (block == kept[0] || block == kept[1])) return;
    hooks.free_fcn(block);
}

void *keep_first(XML_Parser parser) {
    void *buffer = XML_GetBuffer(parser, 1024); /* leak: first */
    return buffer;
}
void *keep_second(XML_Parser parser) {
    void *buffer = XML_GetBuffer(parser, 4096); /* leak: second */
    return buffer;
}

int main(int argc, char **argv) {
    const int both = argc < 2 || strcmp(argv[1], "first") != 0;
    XML_Memory_Handling_Suite suite;
    XML_Parser parser;
    if (zembrix_check_at_exit(3) != 0) return 2;
    zembrix_hook_expat_suite(&hooks);
    suite.malloc_fcn = hooks.malloc_fcn;
    suite.realloc_fcn = hooks.realloc_fcn;
    suite.free_fcn = free_unless_kept;
    parser = XML_ParserCreate_MM(NULL, &suite, NULL);
    if (!parser) return 2;
    /* The second, larger, buffer takes the first one's place. */
    kept[0] = keep_first(parser);
    if (both) kept[1] = keep_second(parser);
    XML_ParserFree(parser);
    return kept[0] && (!both || kept[1]) ? 0 : 2;
}
