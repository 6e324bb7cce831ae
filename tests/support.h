// Shared helpers for the suites, which are compiled once against each
// library: calls that take the located arguments only where the library
// does, capturing callbacks, and counting primitives that can fail on
// command.
#ifndef ZEMBRIX_TESTS_SUPPORT_H
#define ZEMBRIX_TESTS_SUPPORT_H

#include <gtest/gtest.h>
#include <zembrix.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zt {

#ifdef ZEMBRIX_LOCATED
constexpr bool kLocated = true;
#else
constexpr bool kLocated = false;
#endif
constexpr size_t H = ZEMBRIX_HEADER_SIZE;
inline constexpr const char kFile[] = "host.c";

void *Malloc(size_t size, const char *file = kFile, int32_t line = 1);
void *Calloc(size_t count, size_t size, const char *file = kFile, int32_t line = 1);
void *Realloc(void *ptr, size_t size, const char *file = kFile, int32_t line = 1);
void Free(void *ptr, const char *file = kFile, int32_t line = 1);
char *Strdup(const char *text, const char *file = kFile, int32_t line = 1);

// A copy of the header in front of a live block's host pointer.
zbx_block_header HeaderOf(const void *host);

// The texts the library put out, in order, tagged by receiver:
// "warn", "log" or "anticipate" (with "file:line" as text).
struct Event {
    std::string channel;
    std::string text;
};
std::vector<Event> Events();
std::vector<std::string> Texts(const std::string &channel);
void ClearEvents();
void CaptureWarn(const char *text);
void CaptureLog(const char *text);
void CaptureAnticipate(const char *file, int32_t line);

// Counting primitives that forward to the C library. Every call is
// recorded; a call can be made to fail (give back null) on command.
enum class Prim { kMalloc, kCalloc, kRealloc, kFree, kMemcpy, kStrcpy, kStrlen, kCount };
struct Call {
    Prim prim;
    const void *ptr;  // block (realloc, free), destination (memcpy, strcpy), text (strlen)
    size_t a;         // size (malloc, realloc, memcpy length), count (calloc)
    size_t b;         // element size (calloc)
    const void *src = nullptr;     // memcpy: the source
    const void *result = nullptr;  // malloc, calloc, realloc: what the call gave back
    int32_t index = -1;         // memcpy of 4 bytes or more: the int32 at the source's start
};
void InstallCountingPrimitives();
std::vector<Call> Calls(Prim prim);
long CallCount(Prim prim);
void ClearCalls();
// The `nth` call of `prim` from now on (1 = the next) and the `count` - 1
// calls after it give back null. malloc, calloc and realloc only.
void FailCalls(Prim prim, long nth, long count = 1);

// The address index takes its memory from the operating system, never
// through the primitives. The test build of the library lets a hook see each
// of those requests first (a non-zero answer refuses it); these helpers
// count the requests and refuse the `nth` one from now on (1 = the next)
// and the `count` - 1 after it. RestoreDefaults lifts any refusal.
struct IndexRequest {
    size_t bytes;
    bool refused;
};
std::vector<IndexRequest> IndexRequests();
void ClearIndexRequests();
void FailIndexRequests(long nth, long count = 1);
// Bytes the index was granted and has not given back, counted by the test
// build's hooks (a hook a test installs in place of the support's reports
// its grants through NoteIndexGrant). A leak check gives every page back,
// so this is 0 after each one.
size_t IndexBytesHeld();
void NoteIndexGrant(size_t bytes);

// Blocks the counting primitives handed out (malloc, calloc, realloc) and
// have not taken back (realloc, free) since the test began: 0 after a check
// means nothing obtained through them was lost.
long LivePrimitiveBlocks();

// Every slot back to its default.
void RestoreDefaults();

// True while the running test is the first in its process (CTest runs each
// test alone): the library then holds its load-time state, with no
// registration made yet and the first compaction due at the 1024th.
bool FreshLibrary();

// Lifetime totals as the located leak summary gives them (total_allocations,
// total_bytes). The plain library writes no summary: `known` stays false.
struct Totals {
    bool known = false;
    long long allocations = 0;
    double bytes = 0;
};
// Runs ZembrixCheckAndFree with the warn procedure set to CaptureWarn (where
// it is left) and reads the totals from its summary, which is written only
// if a block was leaked. The check's own texts are taken out of Events().
struct CheckOutcome {
    int leaked = 0;
    Totals totals;
};
CheckOutcome CheckAndReadTotals();
// The totals so far, read by leaking one block of 0 bytes to a check (which
// empties the registry); that registration is among them.
Totals LifetimeTotals();

// Restores every slot, captures warnings, and starts and ends each test with
// an empty registry.
class ZembrixTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace zt

#endif
