/* The fault sweep over a libxml2 parse and an XPath query, every allocation
 * libxml2 makes going through zembrix/hooks.h, each failing in turn; each
 * leaking run's report names the code in libxml2 that allocated the block
 * left over. docs/case-study-libxml2.md reads this program's output
 * (tools/case-study-libxml2.sh runs it). */
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <stdio.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

static const char kDocument[] =
    "<?xml version='1.0'?>\n"
    "<report tool='sweep'>\n"
    "  <leak file='parse.c' line='42' size='24'>first <b>bold</b></leak>\n"
    "  <leak file='parse.c' line='42' size='24'/>\n"
    "  <leak file='main.c' line='7' size='100'><![CDATA[raw & text]]></leak>\n"
    "  <note>&lt;kept&gt; &amp; more</note>\n"
    "</report>\n";

static const char kQuery[] = "//leak[@file='parse.c']/@size | //note/text()";

static void quiet(void *ctx, const char *format, ...) {
    (void)ctx;
    (void)format;
}

/* libxml2's process-wide state is made and released inside the body: the
 * sweep's first check releases every block from before it. */
static int runs, answered;

static void parse_and_query(void *ctx) {
    xmlDocPtr doc;
    xmlXPathContextPtr xpath = NULL;
    xmlXPathObjectPtr found = NULL;
    (void)ctx;
    ++runs;
    xmlInitParser();
    xmlSetGenericErrorFunc(NULL, quiet);
    doc = xmlReadMemory(kDocument, (int)sizeof kDocument - 1, "case.xml", NULL,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc && (xpath = xmlXPathNewContext(doc)) != NULL) found = xmlXPathEvalExpression(BAD_CAST kQuery, xpath);
    answered += found != NULL;
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(xpath);
    xmlFreeDoc(doc);
    xmlSetGenericErrorFunc(NULL, NULL);
    xmlCleanupParser();
}

static void to_stdout(const char *text) { fputs(text, stdout); }

int main(void) {
    int leaking;
    printf("libxml2 %s (run time), query %s\n", xmlParserVersion, kQuery);
    if (xmlMemSetup(zembrix_hook_free, zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_strdup) != 0) return 2;
    zembrix_fail_report_to(to_stdout, to_stdout);
    leaking = zembrix_fail_sweep(parse_and_query, NULL, 20000);
    zembrix_fail_report_to(NULL, NULL);
    printf("runs: %d, the query answered in %d; leaking runs: %d\n", runs, answered, leaking);
    return leaking < 0;
}
