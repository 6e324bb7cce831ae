/* libuv 1.44 under the isolated sweep, its allocator the hooks:
 *   loop   a loop made, run and closed inside the body: its watcher array
 *       grows as the loop is made, and libuv aborts when that growth finds
 *       no memory (uv__io_start's maybe_resize): SIGABRT at the allocation
 *   write  one loop made before the sweep in sweep-only mode; each run
 *       writes five buffers over a socket pair and reads them back. With
 *       more than four buffers uv_write takes an array of its own, and when
 *       that is refused it gives back UV_ENOMEM with the request still
 *       counted on the loop, so uv_run never returns: the guard
 *       (ZEMBRIX_SWEEP_GUARD, a few seconds in the test's environment) tells
 *       the run as hung.
 * Either way the sweep goes on past the crash. */
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "crash_verdict.h"

static void on_timer(uv_timer_t *timer) { ++*(int *)timer->data; }

static void loop_inside(void *ctx) {
    uv_loop_t loop;
    uv_timer_t timer;
    int fired = 0;
    (void)ctx;
    if (uv_loop_init(&loop) != 0) return;
    timer.data = &fired;
    if (uv_timer_init(&loop, &timer) == 0 && uv_timer_start(&timer, on_timer, 0, 0) == 0) {
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_close((uv_handle_t *)&timer, NULL);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}

static uv_loop_t shared_loop;
static const char *const kPieces[] = {"leak ", "at ", "parse.c", ":42, ", "24 bytes"};
static const char kWhole[] = "leak at parse.c:42, 24 bytes";

struct talk {
    char got[64];
    size_t read;
};

static void give_buffer(uv_handle_t *handle, size_t wanted, uv_buf_t *buffer) {
    struct talk *talk = (struct talk *)handle->data;
    (void)wanted;
    *buffer = uv_buf_init(talk->got + talk->read, (unsigned)(sizeof talk->got - 1 - talk->read));
}
static void on_read(uv_stream_t *stream, ssize_t count, const uv_buf_t *buffer) {
    struct talk *talk = (struct talk *)stream->data;
    (void)buffer;
    if (count > 0) talk->read += (size_t)count;
    if (count < 0 || talk->read >= strlen(kWhole)) uv_read_stop(stream);
}

static void write_five(void *ctx) {
    struct talk talk;
    uv_pipe_t ends[2];
    uv_write_t write;
    uv_buf_t buffers[5];
    int fds[2], i, opened = 0;
    (void)ctx;
    memset(&talk, 0, sizeof talk);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    for (i = 0; i < 2; ++i) {
        if (uv_pipe_init(&shared_loop, &ends[i], 0) != 0) break;
        ends[i].data = &talk;
        ++opened;
        if (uv_pipe_open(&ends[i], fds[i]) != 0) break;
    }
    for (i = 0; i < 5; ++i) buffers[i] = uv_buf_init((char *)kPieces[i], (unsigned)strlen(kPieces[i]));
    /* On a failure the handles are closed and the loop run to their end. */
    if (opened == 2 && uv_read_start((uv_stream_t *)&ends[1], give_buffer, on_read) == 0 &&
        uv_write(&write, (uv_stream_t *)&ends[0], buffers, 5, NULL) == 0)
        uv_run(&shared_loop, UV_RUN_DEFAULT);
    for (i = 0; i < opened; ++i) uv_close((uv_handle_t *)&ends[i], NULL);
    for (i = opened; i < 2; ++i) close(fds[i]);
    uv_run(&shared_loop, UV_RUN_DEFAULT);
}

int main(int argc, char **argv) {
    const unsigned version = uv_version();
    const char *mode = argc > 1 ? argv[1] : "";
    int failed;
    if (version >> 16 != 1 || ((version >> 8) & 0xff) != 44) {
        printf("libuv crashes: skipped, libuv %s installed; the abort and the hang are 1.44's\n", uv_version_string());
        return 77;
    }
    if (uv_replace_allocator(zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_calloc, zembrix_hook_free) != 0)
        return 2;
    printf("libuv crashes: libuv %s\n", uv_version_string());
    if (strcmp(mode, "loop") == 0) {
        failed = crash_verdict("libuv, a loop made inside", loop_inside, NULL, 5000, "SIGABRT", "libuv.so.1");
    } else if (strcmp(mode, "write") == 0) {
        /* The loop, the C library's: made once, kept across the runs. */
        zembrix_hook_sweep_only(1);
        if (uv_loop_init(&shared_loop) != 0) return 2;
        failed = crash_verdict("libuv, a write of five buffers", write_five, NULL, 5000, "hung past the guard",
                               "libuv.so.1");
        if (uv_loop_close(&shared_loop) != 0) {
            printf("libuv crashes: the loop would not close\n");
            failed = 1;
        }
    } else {
        printf("usage: %s loop | write\n", argv[0]);
        return 2;
    }
    uv_library_shutdown();
    return failed;
}
