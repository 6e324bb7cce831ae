/* libxml2 under the fault sweep through zembrix/hooks.h: xmlMemSetup with
 * the hooks, and a run that parses a document from memory, asks it an XPath
 * query and frees everything, every allocation failing in turn. libxml2
 * keeps process-wide state it creates on first use (the parser's tables,
 * the dictionary's random seed, the error state); the body creates and
 * releases it itself, since the sweep's checks release every block between
 * runs. */
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

#include "hooked_verdict.h"

static const char kDocument[] =
    "<?xml version='1.0'?>\n"
    "<report tool='sweep'>\n"
    "  <leak file='parse.c' line='42' size='24'>first <b>bold</b></leak>\n"
    "  <leak file='parse.c' line='42' size='24'/>\n"
    "  <leak file='main.c' line='7' size='100'><![CDATA[raw & text]]></leak>\n"
    "  <note>&lt;kept&gt; &amp; more</note>\n"
    "</report>\n";

static void quiet(void *ctx, const char *format, ...) {
    (void)ctx;
    (void)format;
}

struct run {
    int plant; /* leave the result of one xmlStrdup behind when the query succeeds */
};

static void parse_and_query(void *ctx) {
    const struct run *run = (const struct run *)ctx;
    xmlDocPtr doc;
    xmlXPathContextPtr xpath = NULL;
    xmlXPathObjectPtr found = NULL;
    xmlInitParser();
    xmlSetGenericErrorFunc(NULL, quiet);
    doc = xmlReadMemory(kDocument, (int)sizeof kDocument - 1, "sweep.xml", NULL,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        ++tracker.told;
        goto done;
    }
    xpath = xmlXPathNewContext(doc);
    if (!xpath) {
        ++tracker.told;
        goto done;
    }
    found = xmlXPathEvalExpression(BAD_CAST "//leak[@file='parse.c']/@size | //note/text()", xpath);
    if (!found) {
        ++tracker.told;
        goto done;
    }
    if (run->plant) (void)xmlStrdup(BAD_CAST "planted");
done:
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(xpath);
    xmlFreeDoc(doc);
    xmlSetGenericErrorFunc(NULL, NULL);
    xmlCleanupParser();
}

int main(void) {
    struct run clean = {0}, planted = {1};
    int failed;
    track_through(NULL);
    if (xmlMemSetup(tracked_free, tracked_malloc, tracked_realloc, tracked_strdup) != 0) return 2;
    failed = hooked_verdict("libxml2", parse_and_query, &clean, 20000, "libxml2.so.2", NULL);
    failed |= hooked_verdict("libxml2", parse_and_query, &planted, 20000, "libxml2.so.2", "libxml2.so.2: xmlStr");
    return failed;
}
