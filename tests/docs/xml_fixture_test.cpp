// The GoogleTest program whose output the hooks and unit-test guides show:
// libxml2 routed through zembrix/hooks.h, checked by the listener. Its
// process-wide state is made in each test's SetUp and released in TearDown;
// the XmlKept suite forgets the release, the argument "late" hands the hooks
// over after libxml2's first call, and "early" makes the state in main.
// Each guide block runs one of them (tools/doc-outputs.sh names the filter).
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include <cstring>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <zembrix/gtest.h>

namespace {

const char kShelf[] = "<shelf><book>Leaks</book><book>Sites</book></shelf>";

int books(xmlDocPtr doc) {
    int count = 0;
    for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node; node = node->next)
        count += node->type == XML_ELEMENT_NODE;
    return count;
}

}  // namespace

// The fixtures have external names, which the program exports: a block's
// stack then names SetUp or TearDown (dladdr sees only exported symbols).
// Neither ends in its call of libxml2: a tail call would leave the
// fixture's frame out and make a GoogleTest function the host frame.
class Xml : public ::testing::Test {
protected:
    void SetUp() override {
        xmlInitParser();
        doc_ = xmlReadMemory(kShelf, sizeof kShelf - 1, "shelf.xml", nullptr, XML_PARSE_NONET);
    }
    void TearDown() override {
        xmlFreeDoc(doc_);
        xmlCleanupParser();
        doc_ = nullptr;
    }
    xmlDocPtr doc_ = nullptr;
};

TEST_F(Xml, CountsBooks) { EXPECT_EQ(books(doc_), 2); }
TEST_F(Xml, CountsAgain) { EXPECT_EQ(books(doc_), 2); }

class XmlKept : public Xml {
protected:
    void TearDown() override { xmlFreeDoc(doc_); }  // and no xmlCleanupParser: wrong
};

TEST_F(XmlKept, CountsBooks) { EXPECT_EQ(books(doc_), 2); }
TEST_F(XmlKept, CountsAgain) { EXPECT_EQ(books(doc_), 2); }

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "late") == 0) LIBXML_TEST_VERSION  // before the hooks: wrong
    xmlMemSetup(zembrix_hook_free, zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_strdup);
    if (std::strcmp(mode, "early") == 0) xmlInitParser();    // outside the tests: wrong
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
