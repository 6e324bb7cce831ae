/* OpenSSL 3 on Zembrix through CRYPTO_set_mem_functions: a session that
 * makes a library context of its own, digests, encrypts, writes through a
 * BIO chain and takes an X.509 name through DER and back, then frees it all.
 *   cleanup [planted]  every block through Zembrix from the first; after
 *       OPENSSL_cleanup the check finds exactly the blocks the tracker sees
 *       held: none, or the planted BIO's, placed at OpenSSL's source
 *   sweep  each allocation of the session failing in turn. OpenSSL cannot
 *       start again after OPENSSL_cleanup, so its process-wide state is made
 *       once before the sweep in the hooks' sweep-only mode, from the C
 *       library. Each run is isolated in a child process: a failed run may
 *       leave a block it leaked linked from that state, which the run's
 *       check releases; in process, a later run would read it.
 *   case  the clean sweep alone, set up as `sweep`'s, its texts on standard
 *       error (tools/case-study-sweeps.sh openssl). */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

#include "hooked_verdict.h"

/* The blocks the hooks made outside the runs, the C library's: their
 * release inside a run is no refusal. Only the tracker's count; the hooks
 * route them. */
static struct {
    void **blocks;
    size_t count, capacity;
} native;
static int inside; /* a run of the body: the tracker holds its blocks */
static long planted_blocks; /* the planted BIO's, as the tracker saw them made */

static void native_keep(void *block) {
    if (!block) return;
    if (native.count == native.capacity) {
        const size_t capacity = native.capacity ? native.capacity * 2 : 1024;
        void **grown = (void **)realloc(native.blocks, capacity * sizeof *grown);
        if (!grown) abort();
        native.blocks = grown;
        native.capacity = capacity;
    }
    native.blocks[native.count++] = block;
}
static int native_drop(void *block) {
    size_t i;
    for (i = native.count; i-- > 0;)
        if (native.blocks[i] == block) {
            native.blocks[i] = native.blocks[--native.count];
            return 1;
        }
    return 0;
}
static void keep_made(void *block) {
    if (inside)
        hold(block);
    else
        native_keep(block);
}
/* Lets go of a block being released or resized: 0 when it was neither
 * the run's nor made outside (the hooks refuse it). */
static int let_go_made(void *block) { return let_go(block) || native_drop(block); }

TRACKED void *tracked_openssl_malloc(size_t size, const char *file, int line) {
    void *block = zembrix_hook_openssl_malloc(size, file, line);
    keep_made(block);
    return block;
}
TRACKED void tracked_openssl_free(void *block, const char *file, int line) {
    if (block && !let_go_made(block)) ++tracker.refused;
    zembrix_hook_openssl_free(block, file, line);
}
TRACKED void *tracked_openssl_realloc(void *block, size_t size, const char *file, int line) {
    int held_block = 0, made_outside = 0;
    void *moved;
    if (block) {
        held_block = let_go(block);
        made_outside = !held_block && native_drop(block);
        if (!held_block && !made_outside) ++tracker.refused;
    }
    moved = zembrix_hook_openssl_realloc(block, size, file, line);
    if (size == 0) return moved; /* released, as OpenSSL's own */
    /* A block keeps the allocator that made it, moved or left as it was. */
    if (made_outside)
        native_keep(moved ? moved : block);
    else if (held_block)
        hold(moved ? moved : block);
    else if (!block)
        keep_made(moved);
    return moved;
}

static const char *const kTracking[] = {"tracked_openssl_malloc", "tracked_openssl_free", "tracked_openssl_realloc",
                                        NULL};

/* Frees what it made, on every path; with `plant`, leaves a memory BIO. */
static void session(void *ctx) {
    static const unsigned char kKey[16] = "zembrix-key-0001", kIv[16] = "zembrix-iv-00001";
    static const char kText[] = "File: parse.c, line 42, size 24\n";
    const int plant = *(const int *)ctx;
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    EVP_MD *md = NULL;
    EVP_MD_CTX *digesting = NULL;
    EVP_CIPHER *cipher = NULL;
    EVP_CIPHER_CTX *encrypting = NULL;
    BIO *base64 = NULL, *memory = NULL;
    X509_NAME *name = NULL, *back = NULL;
    unsigned char digest[EVP_MAX_MD_SIZE], sealed[sizeof kText + 32], *der = NULL;
    const unsigned char *reading;
    unsigned int digest_length = 0;
    int length = 0, more = 0, der_length;
    if (!lib) goto done;
    md = EVP_MD_fetch(lib, "SHA2-256", NULL);
    digesting = EVP_MD_CTX_new();
    if (!md || !digesting || !EVP_DigestInit_ex(digesting, md, NULL) ||
        !EVP_DigestUpdate(digesting, kText, sizeof kText - 1) ||
        !EVP_DigestFinal_ex(digesting, digest, &digest_length))
        goto done;
    cipher = EVP_CIPHER_fetch(lib, "AES-128-CBC", NULL);
    encrypting = EVP_CIPHER_CTX_new();
    if (!cipher || !encrypting || !EVP_EncryptInit_ex2(encrypting, cipher, kKey, kIv, NULL) ||
        !EVP_EncryptUpdate(encrypting, sealed, &length, (const unsigned char *)kText, (int)sizeof kText - 1) ||
        !EVP_EncryptFinal_ex(encrypting, sealed + length, &more))
        goto done;
    base64 = BIO_new(BIO_f_base64());
    memory = BIO_new(BIO_s_mem());
    if (!base64 || !memory) goto done;
    BIO_push(base64, memory);
    if (BIO_write(base64, digest, (int)digest_length) <= 0 || BIO_write(base64, sealed, length + more) <= 0 ||
        BIO_flush(base64) <= 0)
        goto done;
    name = X509_NAME_new();
    if (!name || !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"zembrix", -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"leak check", -1, -1, 0))
        goto done;
    der_length = i2d_X509_NAME(name, &der);
    if (der_length <= 0) goto done;
    reading = der;
    back = d2i_X509_NAME(NULL, &reading, der_length);
    if (back && X509_NAME_cmp(name, back) == 0 && plant) {
        const long before = tracker.live;
        if (BIO_new(BIO_s_mem())) planted_blocks = tracker.live - before;
    }
done:
    tracker.told += ERR_peek_error() != 0;
    X509_NAME_free(back);
    OPENSSL_free(der);
    X509_NAME_free(name);
    BIO_free_all(base64 ? base64 : memory);
    EVP_CIPHER_CTX_free(encrypting);
    EVP_CIPHER_free(cipher);
    EVP_MD_CTX_free(digesting);
    EVP_MD_free(md);
    OSSL_LIB_CTX_free(lib);
    /* The thread's error state keeps its texts' buffers for the next error:
     * released, and made again by the next run. */
    OPENSSL_thread_stop();
}

static void swept(void *ctx) {
    inside = 1;
    session(ctx);
    inside = 0;
}

/* Every "File: PLACE, line N," a report gives is OpenSSL's own source, its
 * line given. */
__attribute__((unused)) static int places_in_sources(const char *client, const char *texts, const char *module, int *seen) {
    const char *at;
    int bad = 0;
    (void)module;
    *seen = 0;
    for (at = strstr(texts, "File: "); at; at = strstr(at + 1, "File: ")) {
        const char *end = strstr(at, ", line ");
        ++*seen;
        if (!end || end - at < 8 || strncmp(end - 2, ".c", 2) != 0 || strtol(end + 7, NULL, 10) <= 0 ||
            !(strstr(at, "crypto/") < end || strstr(at, "providers/") < end || strstr(at, "ssl/") < end)) {
            printf("%s: a place outside OpenSSL's sources: %.*s\n", client, end ? (int)(end - at) + 12 : 80, at);
            bad = 1;
        }
    }
    return bad;
}

/* The planted BIO's block, at its line of OpenSSL's bio_lib.c. */
__attribute__((unused)) static int planted_at_source(const char *report) {
    const char *at = strstr(report, "crypto/bio/bio_lib.c, line ");
    return at && strtol(at + strlen("crypto/bio/bio_lib.c, line "), NULL, 10) > 0;
}

static char report[65536];
static size_t report_used;
static void keep_report(const char *text) {
    const size_t length = strlen(text);
    if (report_used + length < sizeof report) {
        memcpy(report + report_used, text, length + 1);
        report_used += length;
    }
}

static int after_cleanup(int plant) {
    const char *const client = plant ? "openssl, a planted leak after cleanup" : "openssl after cleanup";
    int leaks, failed = 0;
    inside = 1;
    session(&plant);
    OPENSSL_cleanup();
    SetZembrixLogProc(keep_report);
    SetZembrixWarnProc(keep_report);
    leaks = ZembrixCheckAndFree();
    printf("%s: %d blocks left, the tracker holds %ld (%ld planted), %ld releases of blocks not held\n", client, leaks,
           tracker.live, planted_blocks, tracker.refused);
    /* What OpenSSL 3.0 itself keeps past its cleanup is its own: the check
     * must find what the tracker sees held, no more, no less. */
    if (leaks != tracker.live || tracker.refused != 0 || (plant && (planted_blocks <= 0 || leaks < planted_blocks)))
        failed = 1;
#ifdef ZEMBRIX_LOCATED
    if (plant && !planted_at_source(report)) {
        printf("%s: no leak placed at OpenSSL's crypto/bio/bio_lib.c and a line\n", client);
        failed = 1;
    }
    if (leaks > 0) {
        int seen;
        failed |= places_in_sources(client, report, NULL, &seen);
    }
#endif
    if (failed) printf("%s: the check's texts:\n%s\n", client, report);
    return failed;
}

int main(int argc, char **argv) {
    static const int clean = 0, planted = 1;
    const char *mode = argc > 1 ? argv[1] : "";
    int failed;
    track_through(kTracking);
    if (!CRYPTO_set_mem_functions(tracked_openssl_malloc, tracked_openssl_realloc, tracked_openssl_free)) return 2;
    if (strcmp(mode, "cleanup") == 0) return after_cleanup(argc > 2 && strcmp(argv[2], "planted") == 0);
    if (strcmp(mode, "sweep") != 0 && strcmp(mode, "case") != 0) {
        printf("usage: %s cleanup [planted] | sweep | case\n", argv[0]);
        return 2;
    }
    /* OpenSSL's process-wide state, from the C library: what one session
     * makes once and keeps. */
    zembrix_hook_sweep_only(1);
    session((void *)&clean);
    if (strcmp(mode, "case") == 0) {
        const int leaking = zembrix_fail_sweep_isolated(swept, (void *)&clean, 20000);
        printf("openssl: %s, %d runs leaked or crashed, %d crashed\n", OpenSSL_version(OPENSSL_VERSION), leaking,
               zembrix_fail_sweep_crashes());
        OPENSSL_cleanup();
        return leaking < 0;
    }
    place_check = places_in_sources;
    sweep_with = zembrix_fail_sweep_isolated;
    failed = hooked_verdict("openssl", swept, (void *)&clean, 20000, NULL, NULL);
    failed |= hooked_verdict("openssl", swept, (void *)&planted, 20000, NULL, "crypto/bio/bio_lib.c, line ");
    OPENSSL_cleanup();
    return failed;
}
