/*
 * unwind_windows.c - RtlCaptureStackBackTrace, the unwinder the hooks use
 * on Windows, for a MinGW build (run under Wine by tools/bench-unwinders.sh):
 * the frames it gives from a program function and through the C runtime's
 * qsort (a DLL's code, built without frame pointers), each as
 * MODULE+0xOFFSET for addr2line, and the cost of 16 frames at depth 20
 * next to a malloc/free pair.
 *
 * usage: unwind_windows [CALLS]   (default 200000)
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#define FRAME __attribute__((noinline, optimize("no-optimize-sibling-calls")))
enum { DEPTH = 16 };

static void print_frames(const char *title, void **frames, int count) {
    int i;
    printf("== %s: %d frames\n", title, count);
    for (i = 0; i < count; ++i) {
        HMODULE module = NULL;
        char path[MAX_PATH] = "?";
        const char *name = path;
        const char *at;
        /* A null address would name the program itself. */
        if (!frames[i]) {
            printf("  #%-2d (null)\n", i);
            continue;
        }
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               (LPCSTR)frames[i], &module))
            GetModuleFileNameA(module, path, sizeof path);
        for (at = path; *at; ++at)
            if (*at == '\\' || *at == '/') name = at + 1;
        printf("  #%-2d %p %s+0x%llx\n", i, frames[i], name,
               (unsigned long long)((char *)frames[i] - (char *)module));
    }
}

static void *g_frames[DEPTH];
static int g_count;

static int compare(const void *a, const void *b) {
    if (g_count == 0) g_count = RtlCaptureStackBackTrace(0, DEPTH, g_frames, NULL);
    return *(const int *)a - *(const int *)b;
}
__declspec(dllexport) FRAME void sort_in_program(void) {
    int values[] = {3, 1, 2};
    qsort(values, 3, sizeof values[0], compare);
    __asm__ volatile("" ::: "memory");
}

static LONGLONG now(void) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

static volatile ULONG_PTR g_sink;
static double g_capture_ns, g_malloc_ns;

FRAME static void measure(long calls) {
    LARGE_INTEGER frequency;
    void *frames[DEPTH];
    long i;
    LONGLONG start;
    QueryPerformanceFrequency(&frequency);
    start = now();
    for (i = 0; i < calls; ++i) g_sink += RtlCaptureStackBackTrace(0, DEPTH, frames, NULL);
    g_capture_ns = (double)(now() - start) * 1e9 / (double)frequency.QuadPart / (double)calls;
    start = now();
    for (i = 0; i < calls; ++i) {
        void *block = malloc(64);
        g_sink += (ULONG_PTR)block;
        free(block);
    }
    g_malloc_ns = (double)(now() - start) * 1e9 / (double)frequency.QuadPart / (double)calls;
}

FRAME static void chain(int depth, long calls) {
    if (depth <= 1)
        measure(calls);
    else
        chain(depth - 1, calls);
    __asm__ volatile("" ::: "memory");
}

int main(int argc, char **argv) {
    const long calls = argc > 1 ? strtol(argv[1], NULL, 10) : 200000;
    void *frames[DEPTH];
    const int count = RtlCaptureStackBackTrace(0, DEPTH, frames, NULL);
    print_frames("from main", frames, count);
    sort_in_program();
    print_frames("inside msvcrt's qsort, from sort_in_program", g_frames, g_count);
    chain(20, calls);
    printf("capture 16 frames at depth 20: %.1f ns; malloc+free: %.1f ns; ratio %.1f\n", g_capture_ns, g_malloc_ns,
           g_capture_ns / g_malloc_ns);
    return 0;
}
