/*
 * Wraps the library's allocation calls for the tests and swaps its primitives and output callbacks
 * for recording ones. Warnings, log lines and anticipate calls go into one event list, counted
 * primitive calls into a call list, and index memory requests into a third, each behind its own
 * mutex so any thread may add to it. Tests read these lists as copies and can make chosen upcoming
 * requests fail. The fixture brings the library back to a leak-checked, default state before and
 * after each test, then empties the lists in SetUp, so a test sees only its own activity.
 */
#include "support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// Exported by the test build of the library only.
extern "C" void zembrix_test_index_memory_hook(int (*hook)(size_t bytes));
extern "C" void zembrix_test_index_return_hook(void (*hook)(size_t bytes));

namespace zt {

#ifdef ZEMBRIX_LOCATED
void *Malloc(size_t size, const char *file, int32_t line) { return xz_malloc(size, file, line); }
void *Calloc(size_t count, size_t size, const char *file, int32_t line) {
    return xz_calloc(count, size, file, line);
}
void *Realloc(void *ptr, size_t size, const char *file, int32_t line) {
    return xz_realloc(ptr, size, file, line);
}
void Free(void *ptr, const char *file, int32_t line) { xz_free(ptr, file, line); }
char *Strdup(const char *text, const char *file, int32_t line) { return xz_strdup(text, file, line); }
#else
// Without ZEMBRIX_LOCATED the library calls take no position, so file and line are dropped here
// and the same test source builds both ways.
void *Malloc(size_t size, const char *, int32_t) { return xz_malloc(size); }
void *Calloc(size_t count, size_t size, const char *, int32_t) { return xz_calloc(count, size); }
void *Realloc(void *ptr, size_t size, const char *, int32_t) { return xz_realloc(ptr, size); }
void Free(void *ptr, const char *, int32_t) { xz_free(ptr); }
char *Strdup(const char *text, const char *, int32_t) { return xz_strdup(text); }
#endif

zbx_block_header HeaderOf(const void *host) {
    zbx_block_header header;
    // The header is read from the H bytes in front of the host pointer. Copying it out avoids any
    // alignment or aliasing assumption, and the result is a snapshot that later library calls do
    // not change.
    std::memcpy(&header, static_cast<const unsigned char *>(host) - H, sizeof header);
    return header;
}

namespace {

std::mutex g_events_mutex;
std::vector<Event> g_events;

void Record(const char *channel, std::string text) {
    std::lock_guard<std::mutex> hold(g_events_mutex);
    g_events.push_back({channel, std::move(text)});
}

std::mutex g_calls_mutex;
std::vector<Call> g_calls;
// A range of calls to refuse, in absolute 1-based call numbers with both ends included. `seen`
// keeps counting while no range is set and is never reset, so a new range has to be placed
// relative to it.
struct FailWindow {
    std::atomic<long> seen{0};
    std::atomic<long> first{0};  // 0: never
    std::atomic<long> last{0};
};
FailWindow g_fail[static_cast<int>(Prim::kCount)];

void Note(Prim prim, const void *ptr, size_t a, size_t b, const void *result = nullptr) {
    Call call{prim, ptr, a, b};
    call.result = result;
    std::lock_guard<std::mutex> hold(g_calls_mutex);
    g_calls.push_back(call);
}

std::mutex g_live_mutex;
std::set<const void *> g_live;

// Keeps g_live in step with what the counting primitives hand out and take back.
void Track(const void *gone, const void *got) {
    std::lock_guard<std::mutex> hold(g_live_mutex);
    // Erase comes before insert: a realloc that stays in place passes the same address twice, and
    // the other order would drop a live block.
    if (gone) g_live.erase(gone);
    if (got) g_live.insert(got);
}

int g_tests_started = 0;

std::mutex g_index_mutex;
std::vector<IndexRequest> g_index_requests;
FailWindow g_index_fail;

// Decides on each index memory request; a nonzero return refuses it. Refused requests are still
// listed, but only granted bytes enter the balance that IndexBytesHeld reports.
int IndexHook(size_t bytes) {
    const long n = g_index_fail.seen.fetch_add(1) + 1;
    const long first = g_index_fail.first.load();
    const bool refuse = first != 0 && n >= first && n <= g_index_fail.last.load();
    std::lock_guard<std::mutex> hold(g_index_mutex);
    g_index_requests.push_back({bytes, refuse});
    if (!refuse) NoteIndexGrant(bytes);
    return refuse ? 1 : 0;
}

// Both totals only grow and are not reset between tests; only their difference is meaningful.
std::atomic<size_t> g_index_granted{0};
std::atomic<size_t> g_index_returned{0};
void IndexReturnHook(size_t bytes) { g_index_returned += bytes; }

bool ShouldFail(Prim prim) {
    FailWindow &w = g_fail[static_cast<int>(prim)];
    const long n = w.seen.fetch_add(1) + 1;
    const long first = w.first.load();
    // The call number is taken by an atomic increment, so concurrent callers get distinct numbers
    // and a range of three refuses exactly three calls.
    return first != 0 && n >= first && n <= w.last.load();
}

void *CountingMalloc(size_t size) {
    void *got = ShouldFail(Prim::kMalloc) ? nullptr : std::malloc(size);
    Track(nullptr, got);
    Note(Prim::kMalloc, nullptr, size, 0, got);
    return got;
}
void *CountingCalloc(size_t count, size_t size) {
    void *got = ShouldFail(Prim::kCalloc) ? nullptr : std::calloc(count, size);
    Track(nullptr, got);
    Note(Prim::kCalloc, nullptr, count, size, got);
    return got;
}
void *CountingRealloc(void *block, size_t size) {
    void *got = ShouldFail(Prim::kRealloc) ? nullptr : std::realloc(block, size);
    // A failed realloc leaves the old block allocated, so the live set is changed only on success.
    if (got) Track(block, got);
    Note(Prim::kRealloc, block, size, 0, got);
    return got;
}
void CountingFree(void *block) {
    Note(Prim::kFree, block, 0, 0);
    // The address must leave the live set before the real free. Afterwards another thread could be
    // handed the same address and insert it, and a late erase would remove that newer block.
    Track(block, nullptr);
    std::free(block);
}
void *CountingMemcpy(void *dst, const void *src, size_t length) {
    {
        Call call{Prim::kMemcpy, dst, length, 0};
        call.src = src;
        // Keeps the first four bytes of the source for tests to inspect. Shorter copies leave the
        // field at its initial value, since reading four bytes would overrun the source.
        if (length >= sizeof(int32_t)) std::memcpy(&call.index, src, sizeof call.index);
        std::lock_guard<std::mutex> hold(g_calls_mutex);
        g_calls.push_back(call);
    }
    return std::memcpy(dst, src, length);
}
char *CountingStrcpy(char *dst, const char *src) {
    Note(Prim::kStrcpy, dst, 0, 0);
    return std::strcpy(dst, src);
}
size_t CountingStrlen(const char *text) {
    Note(Prim::kStrlen, text, 0, 0);
    return std::strlen(text);
}

}  // namespace

std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(g_events_mutex);
    return g_events;
}

std::vector<std::string> Texts(const std::string &channel) {
    std::vector<std::string> out;
    // Works on the copy Events() returns, so the mutex is not held while the texts are filtered.
    for (const Event &e : Events()) {
        if (e.channel == channel) out.push_back(e.text);
    }
    return out;
}

void ClearEvents() {
    std::lock_guard<std::mutex> hold(g_events_mutex);
    g_events.clear();
}

void CaptureWarn(const char *text) { Record("warn", text); }
void CaptureLog(const char *text) { Record("log", text); }
void CaptureAnticipate(const char *file, int32_t line) {
    Record("anticipate", std::string(file ? file : "(null)") + ":" + std::to_string(line));
}

void InstallCountingPrimitives() {
    set_zbx_malloc(CountingMalloc);
    set_zbx_calloc(CountingCalloc);
    set_zbx_realloc(CountingRealloc);
    set_zbx_free(CountingFree);
    set_zbx_memcpy(CountingMemcpy);
    set_zbx_strcpy(CountingStrcpy);
    set_zbx_strlen(CountingStrlen);
}

std::vector<Call> Calls(Prim prim) {
    std::lock_guard<std::mutex> hold(g_calls_mutex);
    std::vector<Call> out;
    for (const Call &c : g_calls) {
        if (c.prim == prim) out.push_back(c);
    }
    return out;
}

long CallCount(Prim prim) { return static_cast<long>(Calls(prim).size()); }

void ClearCalls() {
    std::lock_guard<std::mutex> hold(g_calls_mutex);
    g_calls.clear();
}

// Refuses `count` calls starting with the nth from now, where 1 is the very next. With 5 calls
// seen, nth 2 and count 3 give first 7 and last 9: call 6 passes, 7 to 9 fail, 10 passes.
void FailCalls(Prim prim, long nth, long count) {
    FailWindow &w = g_fail[static_cast<int>(prim)];
    const long base = w.seen.load();
    // `last` is stored before `first`, because a nonzero `first` is what switches the range on; a
    // concurrent call must not pair it with a stale end.
    w.last.store(base + nth + count - 1);
    w.first.store(base + nth);
}

std::vector<IndexRequest> IndexRequests() {
    std::lock_guard<std::mutex> hold(g_index_mutex);
    return g_index_requests;
}

void ClearIndexRequests() {
    std::lock_guard<std::mutex> hold(g_index_mutex);
    g_index_requests.clear();
}

void FailIndexRequests(long nth, long count) {
    const long base = g_index_fail.seen.load();
    g_index_fail.last.store(base + nth + count - 1);
    g_index_fail.first.store(base + nth);
}

size_t IndexBytesHeld() { return g_index_granted.load() - g_index_returned.load(); }
void NoteIndexGrant(size_t bytes) { g_index_granted += bytes; }

// Counts only blocks obtained through the counting primitives and not yet given back through them;
// it stays at zero unless InstallCountingPrimitives was called.
long LivePrimitiveBlocks() {
    std::lock_guard<std::mutex> hold(g_live_mutex);
    return static_cast<long>(g_live.size());
}

// True only during the first test the process runs, before an earlier test could have left its
// mark on the library's lifetime state.
bool FreshLibrary() { return g_tests_started == 1; }

// Runs a leak check, parses the lifetime totals from its warning, then removes the events it added
// so the caller's recordings look untouched. Totals stay unknown if no such warning came.
// CaptureWarn remains installed afterwards, so a test with its own warn callback must set it
// again.
CheckOutcome CheckAndReadTotals() {
    SetZembrixWarnProc(CaptureWarn);
    size_t before;
    {
        std::lock_guard<std::mutex> hold(g_events_mutex);
        before = g_events.size();
    }
    CheckOutcome out;
    out.leaked = ZembrixCheckAndFree();
    EXPECT_EQ(IndexBytesHeld(), 0u) << "index pages outlived the check";
    // Locked only after the check has returned: its warnings go through Record, which takes this
    // same non-recursive mutex.
    std::lock_guard<std::mutex> hold(g_events_mutex);
    static const char kTotalsLine[] = "Total allocations in session including ones freed normally:\n";
    for (size_t i = before; i < g_events.size(); ++i) {
        const std::string &text = g_events[i].text;
        const size_t at = text.find(kTotalsLine);
        if (g_events[i].channel != "warn" || at == std::string::npos) continue;
        // The numbers start right after the matched line; the - 1 leaves out the array's
        // terminating null. Both fields must parse for the totals to count as known.
        out.totals.known = std::sscanf(text.c_str() + at + sizeof kTotalsLine - 1,
                                       "%lld pointers, %lf bytes", &out.totals.allocations,
                                       &out.totals.bytes) == 2;
    }
    g_events.resize(before);
    return out;
}

Totals LifetimeTotals() {
    // This deliberately leaked block forces a summary, and it is itself included in the total: a
    // caller comparing two readings must allow for one extra allocation.
    Malloc(0);  // a check with nothing leaked writes no summary
    return CheckAndReadTotals().totals;
}

void RestoreDefaults() {
    set_zbx_malloc(nullptr);
    set_zbx_calloc(nullptr);
    set_zbx_realloc(nullptr);
    set_zbx_free(nullptr);
    set_zbx_memcpy(nullptr);
    set_zbx_strcpy(nullptr);
    set_zbx_strlen(nullptr);
    SetZembrixWarnProc(nullptr);
    SetZembrixLogProc(nullptr);
    SetZembrixAnticipateFreeProc(nullptr);
    // Clearing `first` is enough to switch a range off; `seen` runs on, which FailCalls allows
    // for.
    for (FailWindow &w : g_fail) w.first.store(0);
    g_index_fail.first.store(0);
    zembrix_test_index_memory_hook(IndexHook);
    zembrix_test_index_return_hook(IndexReturnHook);
}

void ZembrixTest::SetUp() {
    ++g_tests_started;
    {
        std::lock_guard<std::mutex> hold(g_live_mutex);
        // Blocks released after the counting primitives were uninstalled never reach Track, so
        // entries from an earlier test may linger here.
        g_live.clear();
    }
    RestoreDefaults();
    SetZembrixWarnProc(CaptureWarn);
    SetZembrixLogProc(CaptureLog);
    // Flushes leftovers while both callbacks capture, so the report lands in the event list that
    // is cleared below. Clearing has to come after this check.
    ZembrixCheckAndFree();
    ASSERT_EQ(IndexBytesHeld(), 0u) << "index pages outlived the check";
    SetZembrixLogProc(nullptr);
    ClearEvents();
    ClearCalls();
    ClearIndexRequests();
}

void ZembrixTest::TearDown() {
    // Switches off the failure ranges and the test's own callbacks first, so the final check runs
    // undisturbed by them. The second call below then removes CaptureWarn again.
    RestoreDefaults();
    SetZembrixWarnProc(CaptureWarn);  // a test's leftovers stay off the terminal
    ZembrixCheckAndFree();
    EXPECT_EQ(IndexBytesHeld(), 0u) << "index pages outlived the check";
    RestoreDefaults();
}

}  // namespace zt
