/* Two leaks through one libxml2 function, from two lines of this program:
 * the value of two xmlGetProp calls, never released. The at-exit check
 * writes them into ZEMBRIX_REPORT_DIR; check_stacks.py finds the lines by
 * their `leak:` comments and reads zembrix-report's SARIF of them.
 *   libxml2_stacks both|first   (first: only the first leak) */
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/check_at_exit.h>
#include <zembrix/hooks.h>

static const char kDocument[] = "<leak file='parse.c' line='42'/>";

xmlChar *keep_file(xmlNodePtr node) {
    xmlChar *value = xmlGetProp(node, BAD_CAST "file"); /* leak: first */
    return value;
}
xmlChar *keep_line(xmlNodePtr node) {
    xmlChar *value = xmlGetProp(node, BAD_CAST "line"); /* leak: second */
    return value;
}

int main(int argc, char **argv) {
    const int both = argc < 2 || strcmp(argv[1], "first") != 0;
    xmlDocPtr doc;
    int kept;
    if (zembrix_check_at_exit(3) != 0) return 2;
    if (xmlMemSetup(zembrix_hook_free, zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_strdup) != 0) return 2;
    xmlInitParser();
    doc = xmlReadMemory(kDocument, (int)sizeof kDocument - 1, "leak.xml", NULL, XML_PARSE_NONET);
    if (!doc) return 2;
    kept = keep_file(xmlDocGetRootElement(doc)) != NULL;
    if (both) kept &= keep_line(xmlDocGetRootElement(doc)) != NULL;
    xmlFreeDoc(doc);
    xmlCleanupParser();
    return kept ? 0 : 2;
}
