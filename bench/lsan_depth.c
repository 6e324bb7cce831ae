/*
 * lsan_depth.c - how deep LeakSanitizer's allocation stacks through the
 * system's libxml2 are: parses a small document with libxml2's default
 * allocator and keeps the tree, so that LeakSanitizer reports every block
 * of it with the stack it took at the allocation. tools/bench-stacks.sh
 * builds it with clang -fsanitize=leak and counts the frames of each
 * report, with the fast (frame-pointer) unwinder and with the slow one.
 *
 * usage: lsan_depth   (the leaks are the point: the exit status is LSan's)
 */
#include <libxml/parser.h>
#include <stdio.h>
#include <string.h>

/* Parsed in a function of its own, so that no copy of the pointer is left
 * in main's frame for the leak check to find. */
__attribute__((noinline)) static int parse_and_drop(void) {
    static const char kDocument[] = "<?xml version='1.0'?>\n<records><record id='r1' kind='leak'><name>item &amp; more"
                                    "</name><tags><t>a</t></tags></record></records>\n";
    xmlDocPtr volatile doc = xmlReadMemory(kDocument, (int)strlen(kDocument), "depth.xml", NULL, XML_PARSE_NONET);
    return doc != NULL;
}

int main(void) {
    char scrub[4096];
    if (!parse_and_drop()) {
        fprintf(stderr, "lsan_depth: the document did not parse\n");
        return 1;
    }
    /* The stack the parse used, overwritten: LeakSanitizer reports the whole tree. */
    memset(scrub, 0, sizeof scrub);
    __asm__ volatile("" ::"r"(scrub) : "memory");
    return 0;
}
