// A C++ host that asks for a leak check at exit, linked with a source file
// whose static container holds three blocks until its destructor runs.
//   at_exit_cxx_probe static|leak|unsynced|threads
// static: returns 0 with nothing of its own kept; leak: keeps a block;
// unsynced: keeps a block after unsyncing the C++ streams from C's, and
// writes to std::cout and std::clog from a static object's destructor, after
// main; threads: four threads each ask for the check,
// name the procedure warnings go to, and release pointers never handed out,
// all at once. Standard output ends without a newline, so it reaches a pipe
// only if the streams are flushed before the process ends.
#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

#include "at_exit_static_table.h"

namespace {

constexpr int kThreads = 4;
constexpr int kWildPerThread = 25;

bool unsynced = false;

// Writes the program's last words when it is destroyed, after main. Built
// before this file's own initialisation object of the C++ streams (GCC 12
// and older put one in each file that includes <iostream>; the last of them
// to go flushes the streams), so that it writes after that flush, as every
// static object does where the runtime library holds that object.
struct LastWords {
    LastWords() = default;
    LastWords(const LastWords &) = delete;
    LastWords &operator=(const LastWords &) = delete;
    ~LastWords() {
        if (!unsynced) return;
        std::cout << "host finished (unsynced)";
        std::clog << "the host's own log line\n";
    }
};
#if defined(__GNUC__) || defined(__clang__)
LastWords last_words __attribute__((init_priority(200)));
#else
LastWords last_words;
#endif

std::atomic<int> warnings{0};
void CountQuietly(const char *) { warnings.fetch_add(1); }

void RefuseFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            zembrix_check_at_exit(3);
            zembrix_check_at_exit_warnings(CountQuietly, 1);
            for (int i = 0; i < kWildPerThread; ++i) {
                int local = 0;
                XZ_FREE(&local);
                XZ_FREE(XZ_MALLOC(8));
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (StaticTableEntries() != 3) return 2;
    if (std::strcmp(mode, "threads") == 0) {
        // The counting procedure is set before any thread starts, so that
        // every warning is passed on to it; the threads arm the check.
        zembrix_check_at_exit_warnings(CountQuietly, 1);
        RefuseFromThreads();
        if (warnings.load() != kThreads * kWildPerThread) return 2;
        std::cout << "host finished (threads)";
        return 0;
    }
    if (zembrix_check_at_exit(3) != 0) return 2;
    if (std::strcmp(mode, "unsynced") == 0) {
        std::ios::sync_with_stdio(false);
        unsynced = true;
    } else {
        std::cout << "host finished (" << mode << ")";
    }
    if (std::strcmp(mode, "static") == 0) return 0;
    void *kept = XZ_MALLOC(40);  // probe: leaked here
    return kept ? 0 : 2;
}
