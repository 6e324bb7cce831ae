// cxx_churn.cpp - a C++ workload: a std::unordered_map<std::string,
// std::vector<int>> whose entries come and go, with every container's
// allocator chosen when it is compiled:
//
//   CXX_CHURN_STD      std::allocator (the C++ runtime's new, the C library's
//                      malloc); also the build that runs under LeakSanitizer
//   CXX_CHURN_ZEMBRIX  zembrix::allocator over the library it links (the plain
//                      one, or the located one with ZEMBRIX_LOCATED, every
//                      block placed)
//
// usage: cxx_churn LIVE STEPS
//
// Fills the map with LIVE entries, then makes STEPS steps: build a key (a
// string past the small-string buffer) to erase the oldest entry, insert the
// next one with a vector of 1 to 64 ints grown by push_back, and look up a
// random live entry. Prints one line of key=value figures, the CPU time of
// the steps among them. The Zembrix builds end with ZembrixCheckAndFree,
// which must find nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "workload.h"

#if defined(CXX_CHURN_ZEMBRIX)
#include <zembrix/new.h>
template <class T>
using Alloc = zembrix::allocator<T>;
#define ALLOCATOR_OF(T) Alloc<T>(ZEMBRIX_PLACE)
#ifdef ZEMBRIX_LOCATED
#define BUILD "site"
#else
#define BUILD "bare"
#endif
#elif defined(CXX_CHURN_STD)
template <class T>
using Alloc = std::allocator<T>;
#define ALLOCATOR_OF(T) Alloc<T>()
#define BUILD "std"
#else
#error "choose a contender: CXX_CHURN_STD or CXX_CHURN_ZEMBRIX"
#endif

namespace {

using Text = std::basic_string<char, std::char_traits<char>, Alloc<char>>;
using Ints = std::vector<int, Alloc<int>>;
struct TextHash {
    std::size_t operator()(const Text &t) const noexcept {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (char c : t) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
using Map = std::unordered_map<Text, Ints, TextHash, std::equal_to<Text>, Alloc<std::pair<const Text, Ints>>>;

// The key of entry `i`: 30 characters or more, past every small-string buffer.
Text KeyOf(std::uint64_t i, const Alloc<char> &alloc) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "entry-%016llx-of-the-ledger", (unsigned long long)i);
    return Text(buffer, static_cast<std::size_t>(length), alloc);
}

double CpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
    const std::uint64_t live = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const std::uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    std::uint64_t rng = ZB_SEED;
    long long checksum = 0;
    double cpu = 0;
    {
        const Alloc<char> chars = ALLOCATOR_OF(char);
        Map map(16, TextHash(), std::equal_to<Text>(), ALLOCATOR_OF(Map::value_type));
        auto insert = [&](std::uint64_t i) {
            Ints values(chars);
            const int count = 1 + static_cast<int>(zb_next(&rng) % 64);
            for (int v = 0; v < count; ++v) values.push_back(v);
            map.emplace(KeyOf(i, chars), std::move(values));
        };
        for (std::uint64_t i = 0; i < live; ++i) insert(i);
        const double start = CpuNs();
        for (std::uint64_t s = 0; s < steps; ++s) {
            map.erase(KeyOf(s, chars));
            insert(s + live);
            const auto found = map.find(KeyOf(s + 1 + zb_pick(zb_next(&rng), live), chars));
            if (found != map.end()) checksum += found->second.back();
        }
        cpu = CpuNs() - start;
    }
    int leaked = 0;
#if defined(CXX_CHURN_ZEMBRIX)
    leaked = ZembrixCheckAndFree();
#endif
    std::printf("build=%s live=%llu steps=%llu checksum=%lld cpu_ms=%.1f cpu_ns_per_step=%.1f leaked=%d\n", BUILD,
                (unsigned long long)live, (unsigned long long)steps, checksum, cpu * 1e-6, cpu / (double)steps, leaked);
    return leaked == 0 ? 0 : 1;
}
