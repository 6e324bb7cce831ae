/* expat under the fault sweep through zembrix/hooks.h: a parser made with
 * XML_ParserCreate_MM over the hooks' memory suite parses a document in
 * pieces, with namespaces and an internal DTD, every allocation failing in
 * turn. */
#include <expat.h>

#include "hooked_verdict.h"

/* The adapter's suite is expat's, field for field. */
_Static_assert(sizeof(struct zembrix_expat_suite) == sizeof(XML_Memory_Handling_Suite), "the suites differ");
/* Assigning member by member lets the compiler check each function pointer's type, which the size
   assertion above cannot. */
static void as_expat_suite(const struct zembrix_expat_suite *from, XML_Memory_Handling_Suite *to) {
    to->malloc_fcn = from->malloc_fcn;
    to->realloc_fcn = from->realloc_fcn;
    to->free_fcn = from->free_fcn;
}

/* Six start tags: report, three leak, x:b and x:note. A change here must keep the count that
   parse() expects. The second leak omits size, so the DTD's default applies. */
static const char kDocument[] =
    "<?xml version='1.0'?>\n"
    "<!DOCTYPE report [<!ENTITY tool 'sweep'> <!ATTLIST leak size CDATA '0'>]>\n"
    "<report xmlns='urn:zembrix:report' xmlns:x='urn:zembrix:extra' by='&tool;'>\n"
    "  <leak file='parse.c' line='42' size='24'>first <x:b>bold</x:b></leak>\n"
    "  <leak file='parse.c' line='42'/>\n"
    "  <leak file='main.c' line='7' size='100'><![CDATA[raw & text]]></leak>\n"
    "  <x:note>&lt;kept&gt; &amp; &tool; and more text to make the buffer grow</x:note>\n"
    "</report>\n";

struct run {
    int plant;    /* leave a second parser behind when the parse succeeds */
    int elements; /* of the last whole parse */
};

static void XMLCALL count_element(void *user, const XML_Char *name, const XML_Char **attributes) {
    (void)name;
    (void)attributes;
    ++((struct run *)user)->elements;
}

/* One run of the sweep's body, called again for each planned failure with the same ctx. */
static void parse(void *ctx) {
    struct run *run = (struct run *)ctx;
    XML_Memory_Handling_Suite suite = {tracked_malloc, tracked_realloc, tracked_free};
    XML_Parser parser = XML_ParserCreate_MM(NULL, &suite, "|");
    size_t at, piece = 37;
    enum XML_Status status = XML_STATUS_OK;
    if (!parser) {
        ++tracker.told;
        return;
    }
    /* Without this reset a second whole parse would count 12. */
    run->elements = 0;
    XML_SetUserData(parser, run);
    XML_SetStartElementHandler(parser, count_element);
    /* Pieces of 37 bytes cut through tokens: the first ends after "<!DOCTYPE repor", so expat must
       carry the rest over to the next call. The terminating NUL is left out. */
    for (at = 0; at < sizeof kDocument - 1 && status == XML_STATUS_OK; at += piece) {
        const size_t left = sizeof kDocument - 1 - at;
        const int last = left <= piece;
        status = XML_Parse(parser, kDocument + at, (int)(last ? left : piece), last);
    }
    if (status != XML_STATUS_OK) {
        tracker.told += XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY;
    } else if (run->elements != 6) {
        /* A parse that claims success yet lost elements has hidden a failure, so the whole program
           stops. */
        printf("expat: %d elements parsed, 6 in the document\n", run->elements);
        /* The second parser's handle is dropped, so its blocks stay held when the run ends. */
        exit(1);
    } else if (run->plant) {
        (void)XML_ParserCreate_MM(NULL, &suite, NULL);
    }
    /* Reached after failed parses too; otherwise they would count as leaking runs. */
    XML_ParserFree(parser);
}

int main(void) {
    struct run clean = {0, 0}, planted = {1, 0};
    struct zembrix_expat_suite hooks;
    XML_Memory_Handling_Suite direct;
    int failed;
    zembrix_hook_expat_suite(&hooks);
    as_expat_suite(&hooks, &direct);
    /* Must precede the sweeps: the tracking functions call through inner. */
    inner = hooks;
    track_through(NULL);
    failed = hooked_verdict("expat", parse, &clean, 20000, "libexpat.so.1", NULL);
    /* The |= runs this sweep even when the first one failed. */
    failed |= hooked_verdict("expat", parse, &planted, 20000, "libexpat.so.1", "File: libexpat.so.1");
    (void)direct;
    return failed;
}
