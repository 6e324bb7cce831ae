// The leak-check listener's failure text for a test that leaks many blocks:
// one test leaks BLOCKS blocks spread round-robin over SITES places (so the
// located library writes a detail line for every block), and the program
// says how long the listener's check and failure text took and how much
// memory the process held at its peak, before and after them.
//
//   zembrix_listener_bench BLOCKS SITES > /dev/null
//
// One line on standard error: "text_seconds S peak_before_mb M peak_mb P".
// GoogleTest's own output (the failure text included) goes to standard
// output; send it to /dev/null, as a CI log would take it elsewhere.
#include <gtest/gtest.h>
#include <zembrix/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_blocks = 0;
long g_sites = 1;
std::chrono::steady_clock::time_point g_body_end;
long g_peak_before_kb = 0;

long PeakKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(Bench, Leaks) {
    static const char kFile[] = "bench/leaky.c";
    for (long i = 0; i < g_blocks; ++i) {
        const size_t size = 8 + static_cast<size_t>((i / g_sites) % 8) * 8;
#ifdef ZEMBRIX_LOCATED
        (void)xz_malloc(size, kFile, static_cast<int32_t>(1 + i % g_sites));
#else
        (void)kFile;
        (void)xz_malloc(size);
#endif
    }
    g_peak_before_kb = PeakKb();
    g_body_end = std::chrono::steady_clock::now();
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BLOCKS SITES\n", argv[0]);
        return 2;
    }
    g_blocks = std::atol(argv[1]);
    g_sites = std::atol(argv[2]);
    if (g_blocks < 1 || g_sites < 1) return 2;
    zembrix::AddLeakCheckListener();
    const int failed = RUN_ALL_TESTS();  // the test fails: that is what is measured
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_body_end).count();
    std::fprintf(stderr, "text_seconds %.3f peak_before_mb %.1f peak_mb %.1f\n", seconds, g_peak_before_kb / 1024.0,
                 PeakKb() / 1024.0);
    return failed ? 0 : 1;  // a run in which the listener saw no leak measured nothing
}
