// Micro-benchmarks: the C library, ZembrixBare and ZembrixSite side by side
// in one process, so that their ratios are taken under the same machine
// conditions. After the usual Google Benchmark output, a summary gives each
// case's cost per operation, the ratios against the C library and the
// nanoseconds Zembrix adds (medians when --benchmark_repetitions > 1).
//
//   zembrix_micro_bench --benchmark_repetitions=5
//                       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "contenders.h"
#include "workload.h"

namespace zb {
namespace {

// Pre-drawn operations, read in a ring: the generator stays out of the
// timed loop, and every contender replays the same sequence.
struct Ops {
    static constexpr size_t kRing = size_t{1} << 16;
    std::vector<uint64_t> pick;
    std::vector<uint32_t> size;
    Ops() : pick(kRing), size(kRing) {
        uint64_t state = ZB_SEED;
        for (size_t i = 0; i < kRing; ++i) {
            pick[i] = zb_next(&state);
            size[i] = static_cast<uint32_t>(zb_size(zb_next(&state)));
        }
    }
};
const Ops &TheOps() {
    static const Ops ops;
    return ops;
}

template <class A>
void FillLive(std::vector<void *> &blocks, size_t first_op) {
    const Ops &ops = TheOps();
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = A::Malloc(ops.size[(first_op + i) & (Ops::kRing - 1)]);
        if (!blocks[i]) std::abort();
    }
}

template <class A>
void FreeAll(std::vector<void *> &blocks) {
    for (void *p : blocks) A::Free(p);
    blocks.clear();
}

// Leaves the registry empty between cases, so none inherits another's table.
template <class A>
void Settle(const benchmark::State &state) {
    if (A::kChecks && state.threads() == 1) A::Check();
}

// The churn: free a random live block and allocate its successor in its
// place. range(0) is the number of live blocks in all; on several threads
// each thread churns its own share, so the total stays the same.
template <class A, bool kZeroed>
void Churn(benchmark::State &state) {
    const size_t live = static_cast<size_t>(state.range(0)) / static_cast<size_t>(state.threads());
    const Ops &ops = TheOps();
    size_t k = static_cast<size_t>(state.thread_index()) * 7919;  // threads replay different stretches
    std::vector<void *> blocks(live);
    FillLive<A>(blocks, k);
    for (auto _ : state) {
        const size_t at = k++ & (Ops::kRing - 1);
        void *&slot = blocks[zb_pick(ops.pick[at], live)];
        A::Free(slot);
        slot = kZeroed ? A::Calloc(1, ops.size[at]) : A::Malloc(ops.size[at]);
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    FreeAll<A>(blocks);
    Settle<A>(state);
}

// One block grown 1 KiB at a time from 1 to 64 KiB, then released.
template <class A>
void ReallocGrowth(benchmark::State &state) {
    std::vector<void *> background(1000);
    FillLive<A>(background, 0);
    for (auto _ : state) {
        void *p = nullptr;
        for (size_t kib = 1; kib <= 64; ++kib) {
            p = A::Realloc(p, kib * 1024);
            benchmark::DoNotOptimize(p);
        }
        A::Free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
    FreeAll<A>(background);
    Settle<A>(state);
}

// A ring of 1,000 duplicated 32-byte strings, each replaced in turn.
template <class A>
void StrdupPair(benchmark::State &state) {
    static const char kText[] = "0123456789abcdef0123456789abcde";  // 31 + NUL
    static_assert(sizeof kText == 32);
    std::vector<char *> ring(1000);
    for (char *&s : ring) s = A::Strdup(kText);
    size_t i = 0;
    for (auto _ : state) {
        A::Free(ring[i]);
        ring[i] = A::Strdup(kText);
        benchmark::DoNotOptimize(ring[i]);
        if (++i == ring.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    for (char *s : ring) A::Free(s);
    Settle<A>(state);
}

// The refused release of a block the C library handed out, with 1,000
// blocks registered; the warning goes to a procedure that discards it.
template <class A>
void ForeignFree(benchmark::State &state) {
    std::vector<void *> background(1000);
    FillLive<A>(background, 0);
    void *foreign = std::malloc(64);
    for (auto _ : state) A::Free(foreign);
    std::free(foreign);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    FreeAll<A>(background);
    Settle<A>(state);
}

// Releasing range(0) blocks at once: the leak check for Zembrix (located: the
// report goes to a discarding procedure), free() of each for the C library.
template <class A>
void ReleaseAll(benchmark::State &state) {
    std::vector<void *> blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        FillLive<A>(blocks, 0);
        state.ResumeTiming();
        if constexpr (A::kChecks) {
            if (static_cast<size_t>(A::Check()) != blocks.size()) {
                state.SkipWithError("the check did not find every block");
                break;
            }
        } else {
            for (void *p : blocks) A::Free(p);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <class A>
void RegisterContender() {
    const std::string who = std::string("/") + A::kName;
    for (int64_t live : {1000, 100000, 1000000}) {
        benchmark::RegisterBenchmark(("malloc_free" + who).c_str(), &Churn<A, false>)->Arg(live);
    }
    for (int64_t live : {1000, 100000, 1000000}) {
        benchmark::RegisterBenchmark(("calloc_free" + who).c_str(), &Churn<A, true>)->Arg(live);
    }
    benchmark::RegisterBenchmark(("realloc_1_to_64KiB" + who).c_str(), &ReallocGrowth<A>);
    benchmark::RegisterBenchmark(("strdup32_free" + who).c_str(), &StrdupPair<A>);
    if constexpr (A::kChecks) {
        benchmark::RegisterBenchmark(("foreign_free" + who).c_str(), &ForeignFree<A>);
    }
    for (int64_t n : {10000, 1000000}) {
        benchmark::RegisterBenchmark(("release_all" + who).c_str(), &ReleaseAll<A>)->Arg(n);
    }
    benchmark::RegisterBenchmark(("threads_churn" + who).c_str(), &Churn<A, false>)
        ->Arg(100000)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->UseRealTime();
}

// ------------------------------------------------------------------ summary

// Keeps, per case and contender, the operations per second of the median
// (or of the single run when there are no repetitions).
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    struct Key {
        std::string name;  // case, without the contender
        int threads;
        bool operator<(const Key &o) const { return name != o.name ? name < o.name : threads < o.threads; }
    };
    std::map<Key, std::map<std::string, double>> rates;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(single || median)) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            // Registered as "<case>/<contender>", with the arguments apart.
            const std::string &function = run.run_name.function_name;
            const size_t cut = function.rfind('/');
            std::string name = function.substr(0, cut);
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            Key key{name, static_cast<int>(run.threads)};
            rates[key][function.substr(cut + 1)] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double NsPerOp(const std::map<std::string, double> &r, const char *who) {
    auto it = r.find(who);
    return it == r.end() || it->second <= 0 ? NAN : 1e9 / it->second;
}

void PrintSummary(const Collector &c) {
    std::printf("\n%-28s %3s %10s %10s %10s %9s %9s %9s %9s\n", "case (ns per op)", "thr", "libc",
                "bare", "site", "bare/libc", "site/libc", "bare +ns", "site +ns");
    // By name, then threads (the map's order): the same whatever ran first.
    for (const auto &[key, r] : c.rates) {
        const double libc = NsPerOp(r, "libc"), bare = NsPerOp(r, "bare"), site = NsPerOp(r, "site");
        std::printf("%-28s %3d %10.1f %10.1f %10.1f %9.2f %9.2f %9.1f %9.1f\n", key.name.c_str(), key.threads,
                    libc, bare, site, bare / libc, site / libc, bare - libc, site - libc);
    }
    // Throughput of all threads together, against the same contender on one.
    std::printf("\n%-28s %3s %10s %10s %10s   (total throughput / 1 thread)\n", "threads", "thr", "libc",
                "bare", "site");
    for (const auto &[key, r] : c.rates) {
        if (key.threads == 1) continue;
        auto one = c.rates.find(Collector::Key{key.name, 1});
        if (one == c.rates.end()) continue;
        auto ratio = [&](const char *who) {
            auto a = r.find(who), b = one->second.find(who);
            return a == r.end() || b == one->second.end() ? NAN : a->second / b->second;
        };
        std::printf("%-28s %3d %10.2f %10.2f %10.2f\n", key.name.c_str(), key.threads, ratio("libc"),
                    ratio("bare"), ratio("site"));
    }
}

}  // namespace
}  // namespace zb

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zb::LoadContenders();
    zb::RegisterContender<zb::Libc>();
    zb::RegisterContender<zb::Bare>();
    zb::RegisterContender<zb::Site>();
    zb::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    zb::PrintSummary(collector);
    benchmark::Shutdown();
    return 0;
}
