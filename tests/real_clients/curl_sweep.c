/* libcurl under the fault sweep: curl_global_init_mem hands it the hooks,
 * and a run starts it, parses a URL, reads a file of the test's own through
 * a file:// transfer (no network), escapes a text, builds a header list, and
 * cleans up, every allocation failing in turn. curl_global_cleanup ends
 * libcurl's state each run: the next run starts it again. */
#include <curl/curl.h>
#include <string.h>
#include <unistd.h>

#include "hooked_verdict.h"

TRACKED void *tracked_curl_calloc(size_t count, size_t size) {
    void *block = zembrix_hook_calloc(count, size);
    hold(block);
    return block;
}

static const char *const kTracking[] = {"tracked_curl_calloc", NULL};

static char url_text[4200]; /* file:// and the file's path */

static size_t drop(char *data, size_t size, size_t count, void *sum) {
    (void)data;
    *(size_t *)sum += size * count;
    return size * count;
}

static void session(void *ctx) {
    const int plant = *(const int *)ctx; /* leave an escaped text behind when the transfer ran */
    CURLU *url = NULL;
    CURL *easy = NULL;
    struct curl_slist *headers = NULL, *more;
    char *path = NULL, *escaped = NULL;
    size_t read = 0;
    CURLcode rc = curl_global_init_mem(CURL_GLOBAL_DEFAULT, tracked_malloc, tracked_free, tracked_realloc,
                                       tracked_strdup, tracked_curl_calloc);
    if (rc != CURLE_OK) {
        tracker.told += rc == CURLE_OUT_OF_MEMORY;
        return;
    }
    url = curl_url();
    if (!url || curl_url_set(url, CURLUPART_URL, url_text, 0) != CURLUE_OK ||
        curl_url_get(url, CURLUPART_PATH, &path, 0) != CURLUE_OK)
        goto done;
    easy = curl_easy_init();
    if (!easy || !(escaped = curl_easy_escape(easy, "File: parse.c, line 42", 0))) goto done;
    if (!(more = curl_slist_append(headers, "X-Leak: parse.c"))) goto done;
    headers = more;
    if (!(more = curl_slist_append(headers, escaped))) goto done;
    headers = more;
    if (curl_easy_setopt(easy, CURLOPT_CURLU, url) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &read) != CURLE_OK)
        goto done;
    rc = curl_easy_perform(easy);
    if (rc == CURLE_OK && plant) (void)curl_easy_escape(easy, "planted", 0);
done:
    tracker.told += rc == CURLE_OUT_OF_MEMORY;
    curl_free(escaped);
    curl_free(path);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_url_cleanup(url);
    curl_global_cleanup();
}

int main(void) {
    static const int clean = 0, planted = 1;
    static const char kContent[] = "File: parse.c, line 42, size 24\nFile: main.c, line 7, size 100\n";
    char name[] = "/tmp/zembrix-curl-XXXXXX";
    const int fd = mkstemp(name);
    int failed;
    if (fd < 0 || write(fd, kContent, sizeof kContent - 1) != (ssize_t)(sizeof kContent - 1) || close(fd) != 0)
        return 2;
    snprintf(url_text, sizeof url_text, "file://%s", name);
    track_through(kTracking);
    failed = hooked_verdict("curl", session, (void *)&clean, 20000, "libcurl.so.4", NULL);
    failed |= hooked_verdict("curl", session, (void *)&planted, 20000, "libcurl.so.4", "File: libcurl.so.4");
    unlink(name);
    return failed;
}
