/* libuv under the fault sweep: its allocator (uv_replace_allocator) is the
 * hooks; each run times, writes four buffers over a socket pair and reads
 * them back on one loop, and asks synchronously for a directory's entries,
 * a temporary directory and an address, every allocation failing in turn.
 *
 * The loop is made once, before the sweep, from the C library: making it
 * grows its watcher array, and libuv 1.44 aborts when that growth finds no
 * memory; and libuv cannot be started again after uv_library_shutdown, so
 * the process holds one loop and shuts libuv down once, at its end. */
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "hooked_verdict.h"

/* libuv's types take the hooks as they are. */
static const uv_malloc_func kHookMalloc = zembrix_hook_malloc;
static const uv_realloc_func kHookRealloc = zembrix_hook_realloc;
static const uv_calloc_func kHookCalloc = zembrix_hook_calloc;
static const uv_free_func kHookFree = zembrix_hook_free;

/* The loop's own blocks, from the C library, wherever libuv reallocates
 * or releases them later. */
static struct {
    int making; /* the loop is being made or ended */
    void *blocks[16];
} loop_state;

static void **loop_block(const void *block) {
    size_t i;
    for (i = 0; block && i < sizeof loop_state.blocks / sizeof loop_state.blocks[0]; ++i)
        if (loop_state.blocks[i] == block) return &loop_state.blocks[i];
    return NULL;
}
static void *keep_loop_block(void *block) {
    void **free_slot = loop_block(NULL);
    size_t i;
    for (i = 0; !free_slot && i < sizeof loop_state.blocks / sizeof loop_state.blocks[0]; ++i)
        if (!loop_state.blocks[i]) free_slot = &loop_state.blocks[i];
    if (!free_slot) abort();
    *free_slot = block;
    return block;
}

TRACKED void *tracked_uv_malloc(size_t size) {
    return loop_state.making ? keep_loop_block(malloc(size)) : tracked_malloc(size);
}
TRACKED void *tracked_uv_calloc(size_t count, size_t size) {
    void *block;
    if (loop_state.making) return keep_loop_block(calloc(count, size));
    block = kHookCalloc(count, size);
    hold(block);
    return block;
}
TRACKED void *tracked_uv_realloc(void *block, size_t size) {
    void **kept = loop_block(block);
    void *moved;
    if (!kept && !(loop_state.making && !block)) return tracked_realloc(block, size);
    moved = realloc(block, size);
    if (moved) {
        if (kept) *kept = NULL;
        keep_loop_block(moved);
    }
    return moved;
}
TRACKED void tracked_uv_free(void *block) {
    void **kept = loop_block(block);
    if (!kept) {
        tracked_free(block);
        return;
    }
    *kept = NULL;
    free(block);
}

static const char *const kTracking[] = {"tracked_uv_malloc", "tracked_uv_calloc", "tracked_uv_realloc",
                                        "tracked_uv_free", NULL};

static uv_loop_t loop;

struct run {
    int plant; /* leave the names of a directory's first entries behind */
    int timers, written, closed;
    size_t read;
    char got[64];
};

static const char *const kPieces[] = {"leak ", "at parse.c", ":42, ", "24 bytes"};

static void on_timer(uv_timer_t *timer) { ++((struct run *)timer->data)->timers; }
static void on_write(uv_write_t *write, int status) {
    if (status == 0) ++((struct run *)write->data)->written;
}
static void on_close(uv_handle_t *handle) { ++((struct run *)handle->data)->closed; }
static void give_buffer(uv_handle_t *handle, size_t wanted, uv_buf_t *buffer) {
    struct run *run = (struct run *)handle->data;
    (void)wanted;
    *buffer = uv_buf_init(run->got + run->read, (unsigned)(sizeof run->got - 1 - run->read));
}
static void on_read(uv_stream_t *stream, ssize_t count, const uv_buf_t *buffer) {
    struct run *run = (struct run *)stream->data;
    (void)buffer;
    if (count > 0) run->read += (size_t)count;
    if (count < 0 || run->read >= strlen("leak at parse.c:42, 24 bytes")) uv_read_stop(stream);
}

/* A timer and a write of four buffers, read back on the other end. */
static void talk(struct run *run) {
    uv_timer_t timer;
    uv_pipe_t ends[2];
    uv_write_t write;
    uv_buf_t buffers[4];
    int fds[2], i;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    uv_timer_init(&loop, &timer);
    for (i = 0; i < 2; ++i)
        if (uv_pipe_init(&loop, &ends[i], 0) != 0 || uv_pipe_open(&ends[i], fds[i]) != 0) abort();
    timer.data = ends[0].data = ends[1].data = write.data = run;
    uv_timer_start(&timer, on_timer, 1, 0);
    for (i = 0; i < 4; ++i) buffers[i] = uv_buf_init((char *)kPieces[i], (unsigned)strlen(kPieces[i]));
    if (uv_read_start((uv_stream_t *)&ends[1], give_buffer, on_read) != 0 ||
        uv_write(&write, (uv_stream_t *)&ends[0], buffers, 4, on_write) != 0)
        abort();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_close((uv_handle_t *)&timer, on_close);
    uv_close((uv_handle_t *)&ends[0], on_close);
    uv_close((uv_handle_t *)&ends[1], on_close);
    uv_run(&loop, UV_RUN_DEFAULT);
    run->got[run->read] = '\0';
    if (run->timers != 1 || run->written != 1 || run->closed != 3 ||
        strcmp(run->got, "leak at parse.c:42, 24 bytes")) {
        printf("libuv: %d timers, %d writes, %d closed, read \"%s\"\n", run->timers, run->written, run->closed,
               run->got);
        exit(1);
    }
}

/* Not asked: uv_fs_realpath (glibc's realpath makes the buffer, which
 * uv_fs_req_cleanup hands to the allocator given), nor uv_os_environ, which
 * leaks the names copied so far when a copy fails (libuv 1.44). */
static void session(void *ctx) {
    struct run *run = (struct run *)ctx;
    struct addrinfo hints;
    uv_getaddrinfo_t lookup;
    uv_dirent_t entries[4];
    uv_fs_t request;
    uv_dir_t *dir;
    int rc, batches = 0;
    run->timers = run->written = run->closed = 0;
    run->read = 0;
    talk(run);
    if ((rc = uv_fs_opendir(&loop, &request, "/", NULL)) < 0) goto done;
    dir = (uv_dir_t *)request.ptr;
    uv_fs_req_cleanup(&request);
    dir->dirents = entries;
    dir->nentries = sizeof entries / sizeof entries[0];
    while ((rc = uv_fs_readdir(&loop, &request, dir, NULL)) > 0)
        if (batches++ > 0 || !run->plant) uv_fs_req_cleanup(&request);
    uv_fs_req_cleanup(&request);
    uv_fs_closedir(&loop, &request, dir, NULL);
    uv_fs_req_cleanup(&request);
    if (rc < 0) goto done;
    rc = uv_fs_mkdtemp(&loop, &request, "zembrix-libuv-XXXXXX", NULL);
    if (rc == 0) {
        uv_fs_t removal;
        if (uv_fs_rmdir(&loop, &removal, request.path, NULL) != 0) abort();
        uv_fs_req_cleanup(&removal);
    }
    uv_fs_req_cleanup(&request);
    if (rc < 0) goto done;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    if ((rc = uv_getaddrinfo(&loop, &lookup, NULL, "127.0.0.1", "8080", &hints)) < 0) goto done;
    uv_freeaddrinfo(lookup.addrinfo);
done:
    tracker.told += rc == UV_ENOMEM || rc == UV_EAI_MEMORY;
}

int main(void) {
    struct run clean, planted;
    int failed;
    memset(&clean, 0, sizeof clean);
    memset(&planted, 0, sizeof planted);
    planted.plant = 1;
    track_through(kTracking);
    if (uv_replace_allocator(tracked_uv_malloc, tracked_uv_realloc, tracked_uv_calloc, tracked_uv_free) != 0)
        return 2;
    loop_state.making = 1;
    if (uv_loop_init(&loop) != 0) return 2;
    loop_state.making = 0;
    failed = hooked_verdict("libuv", session, &clean, 5000, "libuv.so.1", NULL);
    failed |= hooked_verdict("libuv", session, &planted, 5000, "libuv.so.1", "File: libuv.so.1");
    loop_state.making = 1;
    if (uv_loop_close(&loop) != 0) {
        printf("libuv: the loop would not close\n");
        failed = 1;
    }
    uv_library_shutdown();
    (void)kHookMalloc;
    (void)kHookRealloc;
    (void)kHookFree;
    return failed;
}
