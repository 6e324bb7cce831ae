/* zembrix/hooks.h's OpenSSL functions, in both libraries: a block placed at
 * the file and line OpenSSL hands over (located), the caller's place when it
 * hands none, the file text copied so that it outlives the literal, the
 * countdown asked with that place, and realloc's size 0 releasing. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

#if defined(_WIN32)
#  define HOST_API __declspec(dllexport) __attribute__((noinline))
#else
#  define HOST_API __attribute__((visibility("default"), noinline))
#endif

/* The countdown as the hooks ask it (the hooks reach it weakly): what they
 * told it last, and its answer. */
static struct {
    const char *file;
    int32_t line;
    int asked;
    int refuse;
} due;
int zembrix_fail_due(const char *file, int32_t line) {
    due.file = file;
    due.line = line;
    ++due.asked;
    return due.refuse;
}
#if defined(_WIN32)
/* Windows has no weak references: the hooks refer plainly to the sweep's
 * state as well as its countdown, so a program standing in for the sweep
 * says there is none under way, as a program with no sweep is seen on ELF. */
int zembrix_fail_sweeping_(void) { return 0; }
#endif

/* The located library's report of the last check. */
static char report[16384];
static size_t report_used;
static void keep(const char *text) {
    const size_t length = strlen(text);
    if (report_used + length < sizeof report) {
        memcpy(report + report_used, text, length + 1);
        report_used += length;
    }
}
/* The check's count, its report kept. */
static int check(void) {
    report_used = 0;
    report[0] = '\0';
    return ZembrixCheckAndFree();
}

#ifdef ZEMBRIX_LOCATED
static int reported(const char *file, int line, size_t size) {
    char detail[256];
    snprintf(detail, sizeof detail, "File: %s, line %d, size %zu\n", file, line, size);
    return strstr(report, detail) != NULL;
}
#endif

/* Blocks made and moved at OpenSSL's places: each leak reads its file and
 * line, the one realloc moved it to for a moved block. */
static void check_places(void) {
    static const struct {
        const char *file;
        int line;
        size_t size;
        const char *moved_to; /* realloc'd there, or null */
    } kCases[] = {
        {"../crypto/asn1/tasn_enc.c", 65, 24, NULL},
        {"ssl/ssl_lib.c", 3100, 1, NULL},
        {"../crypto/mem.c", 1, 4000, NULL},
        {"../crypto/buffer/buffer.c", 97, 300, "../crypto/buffer/buffer.c"},
        {"../crypto/evp/digest.c", 120, 16, "../crypto/bio/bss_mem.c"},
    };
    const int count = (int)(sizeof kCases / sizeof kCases[0]);
    int i, leaks;
    for (i = 0; i < count; ++i) {
        char *block = (char *)zembrix_hook_openssl_malloc(kCases[i].moved_to ? 8 : kCases[i].size, kCases[i].file,
                                                          kCases[i].line);
        CHECK(block != NULL, "%s:%d: no block", kCases[i].file, kCases[i].line);
        if (block && kCases[i].moved_to) {
            memcpy(block, "openssl", 8);
            block = (char *)zembrix_hook_openssl_realloc(block, kCases[i].size, kCases[i].moved_to, kCases[i].line + 1);
            CHECK(block && strcmp(block, "openssl") == 0, "%s: realloc lost the block's bytes", kCases[i].moved_to);
        }
    }
    leaks = check();
    CHECK(leaks == count, "%d leaks, not %d", leaks, count);
#ifdef ZEMBRIX_LOCATED
    for (i = 0; i < count; ++i) {
        const char *file = kCases[i].moved_to ? kCases[i].moved_to : kCases[i].file;
        const int line = kCases[i].moved_to ? kCases[i].line + 1 : kCases[i].line;
        CHECK(reported(file, line, kCases[i].size), "no leak at %s:%d of %zu bytes in:\n%s", file, line,
              kCases[i].size, report);
    }
#endif
}

/* A file text is kept as it was when the block was made, though the
 * literal is gone: a module unloaded, another mapped at its address with
 * another text there. */
static void check_file_outlives_literal(void) {
    char literal[64] = "crypto/first.c";
    void *first = zembrix_hook_openssl_malloc(10, literal, 10);
    void *second;
    int leaks;
    strcpy(literal, "providers/second.c");
    second = zembrix_hook_openssl_malloc(11, literal, 11);
    memset(literal, 'X', sizeof literal - 1);
    CHECK(first && second, "no blocks");
    leaks = check();
    CHECK(leaks == 2, "%d leaks, not 2", leaks);
#ifdef ZEMBRIX_LOCATED
    CHECK(reported("crypto/first.c", 10, 10) && reported("providers/second.c", 11, 11),
          "the texts as made are not the places in:\n%s", report);
#endif
}

/* No file from OpenSSL (built without them): the hook's caller is the
 * place, its stack where stacks are taken, with line 0. */
HOST_API void *check_no_file_call(void);
HOST_API void *check_no_file_call(void) { return zembrix_hook_openssl_malloc(32, NULL, 77); }
static void check_no_file(void) {
    void *block = check_no_file_call();
    int leaks;
    CHECK(block != NULL, "no block");
    leaks = check();
    CHECK(leaks == 1, "%d leaks, not 1", leaks);
#ifdef ZEMBRIX_LOCATED
    {
        const char *at = strstr(report, "File: ");
        const char *end = at ? strstr(at, ", line 0, size 32\n") : NULL;
        const char *caller = at ? strstr(at, ": check_no_file_call+0x") : NULL;
        CHECK(end && caller && caller < end, "not placed at its caller, line 0:\n%s", report);
    }
#endif
}

/* realloc: size 0 releases and gives back null, never refused; of null it
 * allocates, or at size 0 gives back null and makes nothing; a refused one
 * leaves the block as it was. */
static void check_realloc(void) {
    static const struct {
        int from_null;
        size_t size;
        int refuse;
        int gives_block;
        int leaks; /* left at the check */
    } kCases[] = {
        {0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 0, 0},
        {1, 40, 0, 1, 1}, {1, 40, 1, 0, 0}, {0, 40, 0, 1, 1}, {0, 40, 1, 0, 1},
    };
    size_t i;
    for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        char *block = kCases[i].from_null ? NULL : (char *)zembrix_hook_openssl_malloc(8, "crypto/a.c", 1);
        char *moved;
        int leaks;
        if (block) memcpy(block, "bytes", 6);
        due.refuse = kCases[i].refuse;
        moved = (char *)zembrix_hook_openssl_realloc(block, kCases[i].size, "crypto/b.c", 2);
        due.refuse = 0;
        CHECK((moved != NULL) == kCases[i].gives_block, "case %zu: %s a block", i, moved ? "gave" : "gave no");
        if (moved && block) CHECK(strcmp(moved, "bytes") == 0, "case %zu: bytes lost", i);
        if (!moved && block && kCases[i].size) CHECK(strcmp(block, "bytes") == 0, "case %zu: refused, but changed", i);
        leaks = check();
        CHECK(leaks == kCases[i].leaks, "case %zu: %d leaks, not %d", i, leaks, kCases[i].leaks);
        CHECK(strstr(report, "Wild pointer") == NULL, "case %zu: a release refused:\n%s", i, report);
    }
    zembrix_hook_openssl_free(NULL, "crypto/c.c", 3);
    zembrix_hook_openssl_free(zembrix_hook_openssl_malloc(5, "crypto/c.c", 4), "crypto/c.c", 5);
    CHECK(check() == 0, "free left a block");
}

/* A refused OpenSSL allocation or resize fails as the others do: errno
 * ENOMEM, and the countdown told the place and line of the call refused. */
static void check_refused_errno(void) {
    static const char kFile[] = "../crypto/bn/bn_lib.c";
    char *block = (char *)zembrix_hook_openssl_malloc(8, "crypto/a.c", 1);
    size_t form;
    for (form = 0; form < 2; ++form) {
        void *got;
        errno = 0;
        due.refuse = 1;
        got = form == 0 ? zembrix_hook_openssl_malloc(16, kFile, 300) : zembrix_hook_openssl_realloc(block, 64, kFile, 300);
        due.refuse = 0;
        CHECK(got == NULL && errno == ENOMEM, "form %zu refused: gave %p, errno %d", form, got, errno);
#ifdef ZEMBRIX_LOCATED
        CHECK(due.file && strcmp(due.file, kFile) == 0 && due.line == 300, "form %zu: asked with %s:%d", form,
              due.file ? due.file : "null", (int)due.line);
#endif
    }
    zembrix_hook_openssl_free(block, "crypto/a.c", 2);
    CHECK(check() == 0, "a refused call left a block");
}

/* The countdown hears OpenSSL's place (located; the plain library tells it
 * none), and a refused allocation makes nothing. */
static void check_countdown(void) {
    static const char kFile[] = "../crypto/x509/x_name.c";
    void *block;
    due.asked = 0;
    due.refuse = 1;
    block = zembrix_hook_openssl_malloc(16, kFile, 91);
    due.refuse = 0;
    CHECK(block == NULL && due.asked == 1, "refused: %p, asked %d times", block, due.asked);
#ifdef ZEMBRIX_LOCATED
    CHECK(due.file && strcmp(due.file, kFile) == 0 && due.line == 91, "asked with %s:%d", due.file ? due.file : "null",
          (int)due.line);
#else
    CHECK(due.file == NULL && due.line == 0, "the plain library told %s:%d", due.file, (int)due.line);
#endif
    CHECK(check() == 0, "a refused allocation left a block");
}

int main(void) {
    SetZembrixLogProc(keep);
    SetZembrixWarnProc(keep);
    check_places();
    check_file_outlives_literal();
    check_no_file();
    check_realloc();
    check_countdown();
    check_refused_errno();
    printf("hooks openssl: %d failed checks\n", failures);
    return failures != 0;
}
