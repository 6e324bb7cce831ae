// Model-checked fuzzer, compiled once against each library.
//
// An input is a byte string decoded into operations on the library: the five
// allocation functions on live, released, foreign, null and H pointers, leak
// checks, swaps of the primitives (counting ones that refuse on command, or
// the C library's) and of the warn, log and anticipate-free procedures, and
// the host overwriting a live block's header (an underrun) with any bytes.
// Beside the library runs a small model of what it must do: the slot table
// with its holes, growth and compaction, the address index (its directory,
// leaves and exact entries, and so every request it makes of the operating
// system, which the test build's hook sees and may refuse), the live blocks
// with their sizes and contents, the primitive calls each operation makes,
// and every text the procedures receive. The index's requests depend on the
// address a block got, so each operation runs on the library first and is
// then predicted with that address known. After each operation the
// two are compared; any difference aborts with a description, which
// libFuzzer keeps as a crash and the replay driver reports as a failure.
//
// The library's lifetime totals (registrations, bytes, compaction threshold)
// outlive an input, so the model keeps them in globals as well. Every input
// starts with the next compaction a fixed distance away and ends with a leak
// check, so it behaves the same whether run alone or after thousands of
// others.
#include <zembrix.h>

#include "../guarded_pages.h"

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Exported by the test build of the library only.
extern "C" void zembrix_test_index_memory_hook(int (*hook)(size_t bytes));
extern "C" void zembrix_test_index_return_hook(void (*hook)(size_t bytes));

namespace {

#ifdef ZEMBRIX_LOCATED
constexpr bool kLocated = true;
#else
constexpr bool kLocated = false;
#endif

constexpr size_t H = ZEMBRIX_HEADER_SIZE;
constexpr size_t kMaxRequest = SIZE_MAX - H;
constexpr int32_t kTableStep = 1024;
constexpr int64_t kCompactStep = 1024;
// The counting primitives refuse anything bigger, as an exhausted C library
// would; it keeps a fuzzer's memory limit out of the picture.
constexpr size_t kHugeRequest = size_t{1} << 28;
constexpr long kMaxOpsPerInput = 8192;
constexpr double kPerKb = 0.0009765625;

uint64_t g_operations = 0;  // checked operations since the process started

[[noreturn]] void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "model mismatch after %" PRIu64 " operations: ", g_operations);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

#define CHECK(cond, ...)              \
    do {                              \
        if (!(cond)) Fail(__VA_ARGS__); \
    } while (0)

// The library's texts: formatted into a buffer of the library's size and, if
// longer, cut short with the line end kept.
std::string Format(size_t capacity, const char *format, ...) {
    std::vector<char> buffer(capacity);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer.data(), capacity, format, args);
    va_end(args);
    if (static_cast<size_t>(n) >= capacity) buffer[capacity - 2] = '\n';
    return buffer.data();
}

// ------------------------------------------------------------------ places
char kFileA[] = "a.c";
char kFileAlias[] = "a.c";  // equal text at another address: a different place
char kFileB[] = "b.c";

const char *LongName() {
    static const std::string name(100 * 1024, 'L');  // longer than every buffer
    return name.c_str();
}

struct Place {
    const char *file;
    int32_t line;
};

// ------------------------------------------------------------------ events
enum Receiver { kWarnA, kWarnB, kLog, kAnticipate };
const char *const kReceiverNames[] = {"warnA", "warnB", "log", "anticipate"};

struct Event {
    Receiver receiver;
    std::string text;
    bool operator==(const Event &o) const { return receiver == o.receiver && text == o.text; }
};

std::vector<Event> g_seen;      // what the procedures received
std::vector<Event> g_expected;  // what the model says they should have

void WarnA(const char *text) { g_seen.push_back({kWarnA, text}); }
void WarnB(const char *text) { g_seen.push_back({kWarnB, text}); }
void LogCapture(const char *text) { g_seen.push_back({kLog, text}); }
// The library hands over the caller's pointer, not a copy: compare pointers.
std::string PlaceKey(const char *file, int32_t line) {
    return std::to_string(reinterpret_cast<uintptr_t>(file)) + ":" + std::to_string(line);
}
void Anticipate(const char *file, int32_t line) { g_seen.push_back({kAnticipate, PlaceKey(file, line)}); }

// Procedures as the model names them.
enum Proc { kProcNone, kProcWarnA, kProcWarnB, kProcLog, kProcSwitching };

Proc g_warn_installed = kProcWarnA;  // kept up to date by the switching log procedure

WarnProc WarnFn(Proc p) { return p == kProcWarnA ? WarnA : WarnB; }

// A log procedure that, on the heading of a report, installs the other warn
// procedure: the summary must then go to the new one.
void SwitchingLog(const char *text) {
    g_seen.push_back({kLog, text});
    if (std::strcmp(text, "Memory Leak!\n") == 0) {
        g_warn_installed = g_warn_installed == kProcWarnA ? kProcWarnB : kProcWarnA;
        SetZembrixWarnProc(WarnFn(g_warn_installed));
    }
}

LogProc LogFn(Proc p) {
    switch (p) {
        case kProcNone: return nullptr;
        case kProcWarnA: return WarnA;
        case kProcWarnB: return WarnB;
        case kProcLog: return LogCapture;
        case kProcSwitching: return SwitchingLog;
    }
    return nullptr;
}

Receiver ReceiverOf(Proc p) {
    switch (p) {
        case kProcWarnA: return kWarnA;
        case kProcWarnB: return kWarnB;
        default: return kLog;
    }
}

// -------------------------------------------------------------- primitives
enum Prim { kMalloc, kCalloc, kRealloc, kFree, kMemcpy, kStrcpy, kStrlen, kPrims };
const char *const kPrimNames[] = {"malloc", "calloc", "realloc", "free", "memcpy", "strcpy", "strlen"};

// Let `pass` calls through, then refuse the next `refuse`.
struct Schedule {
    uint32_t pass = 0;
    uint32_t refuse = 0;
    bool Refuses() {
        if (pass > 0) {
            --pass;
            return false;
        }
        if (refuse > 0) {
            --refuse;
            return true;
        }
        return false;
    }
};

long g_calls[kPrims];
Schedule g_schedule[3];
// The block address the last malloc, calloc or realloc call gave back (null
// if refused): the model's way to know where a block the library released
// again would have gone.
void *g_obtained = nullptr;

bool Refused(Prim p, size_t bytes) {
    ++g_calls[p];
    const bool scheduled = g_schedule[p].Refuses();
    return scheduled || bytes > kHugeRequest;
}
void *Obtained(void *block) { return g_obtained = block; }
void *CountingMalloc(size_t n) { return Obtained(Refused(kMalloc, n) ? nullptr : std::malloc(n)); }
void *CountingCalloc(size_t count, size_t n) {
    const size_t bytes = n != 0 && count > SIZE_MAX / n ? SIZE_MAX : count * n;
    return Obtained(Refused(kCalloc, bytes) ? nullptr : std::calloc(count, n));
}
void *CountingRealloc(void *block, size_t n) {
    return Obtained(Refused(kRealloc, n) ? nullptr : std::realloc(block, n));
}

// The index's requests for memory, as the test build's hook reports them.
long g_index_requests = 0;
Schedule g_index_schedule;
// Bytes granted and not yet given back: the model's index size, exactly.
int64_t g_index_held = 0;
int IndexHook(size_t bytes) {
    ++g_index_requests;
    if (g_index_schedule.Refuses()) return 1;
    g_index_held += static_cast<int64_t>(bytes);
    return 0;
}
void IndexReturnHook(size_t bytes) { g_index_held -= static_cast<int64_t>(bytes); }
void CountingFree(void *block) {
    ++g_calls[kFree];
    std::free(block);
}
void *CountingMemcpy(void *dst, const void *src, size_t n) {
    ++g_calls[kMemcpy];
    return std::memcpy(dst, src, n);
}
char *CountingStrcpy(char *dst, const char *src) {
    ++g_calls[kStrcpy];
    return std::strcpy(dst, src);
}
size_t CountingStrlen(const char *text) {
    ++g_calls[kStrlen];
    return std::strlen(text);
}

void InstallPrimitives(bool counting) {
    set_zbx_malloc(counting ? CountingMalloc : nullptr);
    set_zbx_calloc(counting ? CountingCalloc : nullptr);
    set_zbx_realloc(counting ? CountingRealloc : nullptr);
    set_zbx_free(counting ? CountingFree : nullptr);
    set_zbx_memcpy(counting ? CountingMemcpy : nullptr);
    set_zbx_strcpy(counting ? CountingStrcpy : nullptr);
    set_zbx_strlen(counting ? CountingStrlen : nullptr);
}

// ------------------------------------------------------------- the library
#ifdef ZEMBRIX_LOCATED
void *Malloc(size_t n, Place at) { return xz_malloc(n, at.file, at.line); }
void *Calloc(size_t c, size_t n, Place at) { return xz_calloc(c, n, at.file, at.line); }
void *Realloc(void *p, size_t n, Place at) { return xz_realloc(p, n, at.file, at.line); }
void Free(void *p, Place at) { xz_free(p, at.file, at.line); }
char *Strdup(const char *s, Place at) { return xz_strdup(s, at.file, at.line); }
#else
void *Malloc(size_t n, Place) { return xz_malloc(n); }
void *Calloc(size_t c, size_t n, Place) { return xz_calloc(c, n); }
void *Realloc(void *p, size_t n, Place) { return xz_realloc(p, n); }
void Free(void *p, Place) { xz_free(p); }
char *Strdup(const char *s, Place) { return xz_strdup(s); }
#endif

// --------------------------------------------------------------- the model
struct Block {
    unsigned char *host;
    size_t size;
    Place place;
    int32_t slot;
    uint8_t seed;   // contents: Pattern(seed)
    size_t in_live; // position in Model::live
    // What the header holds: what the library wrote, unless the host has
    // overwritten it since. A compaction that moves the block rewrites the
    // index alone.
    int32_t header_index;
    Place header_place;
    size_t header_size;
};

// Block contents: the pattern from `seed` on, so that filling and checking
// are one memcpy and one memcmp (byte loops would be slow under coverage).
constexpr size_t kPatternBytes = 128 * 1024;  // more than any block the fuzzer can get
const unsigned char *Pattern(uint8_t seed) {
    static const std::vector<unsigned char> pattern = [] {
        std::vector<unsigned char> bytes(kPatternBytes + 256);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131u + (i >> 8));
        return bytes;
    }();
    return pattern.data() + seed;
}

// Lifetime totals: they outlive inputs, as the library's do.
int64_t g_total_allocations = 0;
double g_total_bytes = 0;
int64_t g_compact_at = kCompactStep;

struct Model {
    // The registry.
    std::vector<int> slots;  // block id per slot below table_count; -1 is a hole
    int32_t capacity = 0;
    bool compacted = false;  // during the current operation

    // The address index: a directory of entries at most half full, one per
    // leaf (a 4 KiB bitmap over 512 KiB of addresses) and one per exact
    // address (off the 16-byte granule), and a leaf kept ahead for resizes.
    uint32_t directory = 0;  // entries
    std::set<uintptr_t> leaves;
    std::set<uintptr_t> exact;
    bool spare = false;
    long index_requests = 0;
    Schedule index_schedule;

    // The host's side.
    std::vector<Block> blocks;  // by id; dead ones stay, unused
    std::vector<int> live;
    std::unordered_map<uintptr_t, int> by_address;  // block address -> id
    std::vector<unsigned char *> released;          // host pointers handed back

    // Procedures and primitives.
    Proc warn = kProcWarnA;
    Proc log = kProcNone;
    bool anticipate = true;
    bool counting = true;
    long calls[kPrims] = {};
    Schedule schedule[3];
};

Model *g_model = nullptr;

constexpr size_t kLeafBytes = 4096;
constexpr size_t kEntryBytes = 2 * sizeof(void *);
constexpr uint32_t kFirstDirectory = 256;

bool OnGranule(uintptr_t address) { return address % 16 == 0; }
uintptr_t LeafOf(uintptr_t address) { return address >> 19; }

int64_t IndexBytes() {
    const Model &m = *g_model;
    return static_cast<int64_t>(m.directory * kEntryBytes + (m.leaves.size() + (m.spare ? 1 : 0)) * kLeafBytes);
}

// One request of the index for memory; says whether it is refused.
bool IndexRequest() {
    Model &m = *g_model;
    ++m.index_requests;
    return m.index_schedule.Refuses();
}

bool ReserveEntry() {
    Model &m = *g_model;
    if (m.leaves.size() + m.exact.size() + 1 <= m.directory / 2) return true;
    if (IndexRequest()) return false;
    m.directory = m.directory ? m.directory * 2 : kFirstDirectory;
    return true;
}

// Room for `address`; a leaf of its stretch comes into being here.
bool IndexReserve(uintptr_t address) {
    Model &m = *g_model;
    if (OnGranule(address) && m.leaves.count(LeafOf(address))) return true;
    if (!ReserveEntry()) return false;
    if (!OnGranule(address)) return true;
    if (m.spare) {
        m.spare = false;
    } else if (IndexRequest()) {
        return false;
    }
    m.leaves.insert(LeafOf(address));
    return true;
}

bool IndexReserveAny() {
    Model &m = *g_model;
    if (!ReserveEntry()) return false;
    if (!m.spare) m.spare = !IndexRequest();
    return m.spare;
}

// The model's side of one primitive call; says whether it is refused.
bool Call(Prim p, size_t bytes = 0) {
    Model &m = *g_model;
    if (!m.counting) return false;
    ++m.calls[p];
    if (p > kRealloc) return false;
    const bool scheduled = m.schedule[p].Refuses();
    return scheduled || bytes > kHugeRequest;
}

int32_t TableCount() { return static_cast<int32_t>(g_model->slots.size()); }

void Compact() {
    Model &m = *g_model;
    std::vector<int> kept;
    for (size_t i = 0; i < m.slots.size(); ++i) {
        const int id = m.slots[i];
        if (id < 0) continue;
        m.blocks[id].slot = static_cast<int32_t>(kept.size());
        if (kept.size() != i) {
            Call(kMemcpy);  // the moved block's index is rewritten
            m.blocks[id].header_index = m.blocks[id].slot;
        }
        kept.push_back(id);
    }
    m.slots = std::move(kept);
    const int64_t half = TableCount() / 2;
    g_compact_at = g_total_allocations + (half < kCompactStep ? kCompactStep : half);
    m.compacted = true;
}

// Enters block `id` at block address `address`; false when the table or the
// index could not grow.
bool Register(int32_t hint, int id, uintptr_t address) {
    Model &m = *g_model;
    if (hint < 0 || hint >= TableCount()) {
        hint = TableCount();
        if (TableCount() + 1 > m.capacity) {
            const int32_t capacity = m.capacity + kTableStep;
            if (Call(kRealloc, static_cast<size_t>(capacity) * sizeof(void *))) return false;
            m.capacity = capacity;
        }
    }
    if (!IndexReserve(address)) return false;
    if (!OnGranule(address)) m.exact.insert(address);
    Call(kMemcpy);  // the header
    if (hint == TableCount()) {
        m.slots.push_back(id);
    } else {
        m.slots[hint] = id;
    }
    Block &b = m.blocks[id];
    b.slot = b.header_index = hint;
    b.header_place = b.place;
    b.header_size = b.size;
    if (kLocated) g_total_bytes += static_cast<double>(m.blocks[id].size);
    ++g_total_allocations;
    if (g_total_allocations >= g_compact_at) Compact();
    return true;
}

void Unregister(int32_t slot) {
    Model &m = *g_model;
    const uintptr_t address = reinterpret_cast<uintptr_t>(m.blocks[m.slots[slot]].host) - H;
    if (!OnGranule(address)) m.exact.erase(address);
    m.slots[slot] = -1;
    if (slot == TableCount() - 1) {
        while (!m.slots.empty() && m.slots.back() < 0) m.slots.pop_back();
    }
}

int FindLive(const void *block) {
    auto it = g_model->by_address.find(reinterpret_cast<uintptr_t>(block));
    return it == g_model->by_address.end() ? -1 : it->second;
}

void AddLive(int id) {
    Model &m = *g_model;
    Block &b = m.blocks[id];
    const uintptr_t address = reinterpret_cast<uintptr_t>(b.host) - H;
    CHECK(!m.by_address.count(address), "block %p handed out twice", static_cast<void *>(b.host));
    m.by_address[address] = id;
    b.in_live = m.live.size();
    m.live.push_back(id);
}

void Remember(unsigned char *host) {
    Model &m = *g_model;
    if (m.released.size() < 256) {
        m.released.push_back(host);
    } else {
        m.released[g_operations % 256] = host;
    }
}

void DropLive(int id) {
    Model &m = *g_model;
    Block &b = m.blocks[id];
    m.by_address.erase(reinterpret_cast<uintptr_t>(b.host) - H);
    const int last = m.live.back();
    m.live[b.in_live] = last;
    m.blocks[last].in_live = b.in_live;
    m.live.pop_back();
    Remember(b.host);
}

void Fill(Block &b, uint8_t seed) {
    b.seed = seed;
    if (b.size > kPatternBytes) Fail("a block of %zu bytes is larger than the pattern", b.size);
    std::memcpy(b.host, Pattern(seed), b.size);
}

void VerifyContents(const Block &b, size_t upto) {
    if (std::memcmp(b.host, Pattern(b.seed), upto) == 0) return;
    size_t at = 0;
    while (b.host[at] == Pattern(b.seed)[at]) ++at;
    Fail("block %p of %zu bytes changed at byte %zu", static_cast<void *>(b.host), b.size, at);
}

void VerifyHeader(const Block &b) {
    zbx_block_header header;
    std::memcpy(&header, b.host - H, sizeof header);
    CHECK(header.index == b.header_index, "header index %d, model says %d (slot %d)", header.index,
          b.header_index, b.slot);
#ifdef ZEMBRIX_LOCATED
    CHECK(header.file == b.header_place.file && header.line == b.header_place.line && header.size == b.header_size,
          "header place or size differs: line %d/%d size %zu/%zu", header.line, b.header_place.line,
          header.size, b.header_size);
#endif
}

void ExpectWarning(bool wild, Place at) {
    std::string text = wild ? "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n"
                            : "Attempt to free Null pointer - ignored.\n";
    if (kLocated) text = Format(1024, "%sAt: %s: Line %d\n", text.c_str(), at.file ? at.file : "(null)", at.line);
    g_expected.push_back({ReceiverOf(g_model->warn), text});
}

// The block address in front of a host pointer, computed without pointer
// arithmetic: the pointer may be any bit pattern.
const void *BlockOf(const void *ptr) {
    return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(ptr) - H);
}

// ------------------------------------------------------------------- input
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool Empty() const { return p_ >= end_; }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t U16() { return Byte() | static_cast<uint32_t>(Byte()) << 8; }
    uint32_t U32() { return U16() | U16() << 16; }
    uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

Place ReadPlace(Input &in) {
    const uint8_t which = in.Byte();
    Place at{nullptr, 0};
    switch (which % 8) {
        case 0: case 1: case 2: at.file = kFileA; break;
        case 3: at.file = kFileAlias; break;
        case 4: case 5: at.file = kFileB; break;
        case 6: at.file = nullptr; break;
        case 7: at.file = LongName(); break;
    }
    at.line = (which & 0x80) ? static_cast<int32_t>(in.U32()) : (which >> 3) & 7;
    return at;
}

// Mostly small sizes; now and then a large one, one near the top of size_t,
// or one whose header would not fit.
size_t ReadSize(Input &in) {
    const uint8_t kind = in.Byte();
    switch (kind % 16) {
        case 13: return in.U16();
        case 14: return kMaxRequest - 8 + in.Byte() % 16;  // both sides of the limit
        case 15: return (in.Byte() & 1) ? SIZE_MAX - in.Byte() % 4 : (size_t{1} << 30) + in.Byte();
        default: return in.Byte();
    }
}

// With the C library's primitives installed a huge request would reach the
// real allocator; keep those small. Requests refused before any primitive
// (header overflow) stay as they are.
size_t Tame(size_t request) {
    if (g_model->counting || request > kMaxRequest || request + H <= kHugeRequest) return request;
    return request & 0xff;
}

// Pointers to hand to xz_free and xz_realloc.
struct Foreign {
    alignas(64) unsigned char stack[128];
};
alignas(64) unsigned char g_static[128];

unsigned char *GuardedPage() {
    static const zt::GuardedPages pages;  // any read below the page faults
    if (!pages.ok()) std::abort();
    return pages.after_gap();
}

unsigned char *ReadPointer(Input &in, Foreign &frame, void *heap) {
    Model &m = *g_model;
    const uint8_t kind = in.Byte();
    const uint8_t arg = in.Byte();
    switch (kind % 12) {
        case 0: case 1: case 2:
            return m.live.empty() ? nullptr : m.blocks[m.live[arg % m.live.size()]].host;
        case 3:
            return m.released.empty() ? nullptr : m.released[arg % m.released.size()];
        case 4: return frame.stack + arg % 64;
        case 5: return g_static + arg % 64;
        case 6: return static_cast<unsigned char *>(heap) + arg % 32;
        case 7: {  // inside a live block: its block address lies within that block
            if (m.live.empty()) return nullptr;
            const Block &b = m.blocks[m.live[arg % m.live.size()]];
            return b.host + 1 + in.Byte() % (H + b.size - 1);
        }
        case 8: {  // just before a live block: misaligned, inside the allocator's own header
            if (m.live.empty()) return nullptr;
            return m.blocks[m.live[arg % m.live.size()]].host - 1 - arg % 8;
        }
        case 9: return GuardedPage() + arg % H;
        case 10: return (arg & 1) ? nullptr : reinterpret_cast<unsigned char *>(H);
        case 11: return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(in.U64()));
    }
    return nullptr;
}

// -------------------------------------------------------------- operations
void CompareOutcome(const char *op) {
    Model &m = *g_model;
    if (!(g_seen == g_expected)) {
        std::fprintf(stderr, "%s: texts differ\n", op);
        for (const Event &e : g_expected)
            std::fprintf(stderr, "  expected %s: %.200s\n", kReceiverNames[e.receiver], e.text.c_str());
        for (const Event &e : g_seen)
            std::fprintf(stderr, "  received %s: %.200s\n", kReceiverNames[e.receiver], e.text.c_str());
        Fail("%s", op);
    }
    if (m.counting) {
        for (int p = 0; p < kPrims; ++p) {
            CHECK(g_calls[p] == m.calls[p], "%s: %ld calls of %s, model says %ld", op, g_calls[p],
                  kPrimNames[p], m.calls[p]);
        }
        CHECK(g_index_requests == m.index_requests, "%s: %ld index requests, model says %ld", op,
              g_index_requests, m.index_requests);
        CHECK(g_index_held == IndexBytes(), "%s: the index holds %" PRId64 " bytes, model says %" PRId64, op,
              g_index_held, IndexBytes());
    }
    if (m.compacted) {
        for (int id : m.live) VerifyHeader(m.blocks[id]);
        m.compacted = false;
    }
    g_seen.clear();
    g_expected.clear();
    ++g_operations;
}

// A new block of `size` for the host: the model's id, not yet live.
int NewBlock(size_t size, Place at) {
    Model &m = *g_model;
    m.blocks.push_back(Block{nullptr, size, at, -1, 0, 0, -1, at, size});
    return static_cast<int>(m.blocks.size() - 1);
}

// What an allocation returned, against what the model predicted.
void Settle(const char *op, void *result, int id, bool expect_block) {
    Model &m = *g_model;
    CHECK((result != nullptr) == expect_block, "%s gave %p, model expects %s", op, result,
          expect_block ? "a block" : "null");
    if (!result) return;
    CHECK(reinterpret_cast<uintptr_t>(result) % alignof(std::max_align_t) == 0, "%s: %p misaligned", op, result);
    Block &b = m.blocks[id];
    b.host = static_cast<unsigned char *>(result);
    AddLive(id);
    VerifyHeader(b);
}

// Where the block of an allocation went: the library's answer, or, if it
// gave the block back, what the primitive handed out.
uintptr_t AddressOf(const void *result) {
    if (result) return reinterpret_cast<uintptr_t>(result) - H;
    return reinterpret_cast<uintptr_t>(g_obtained);
}

// The model's side of an allocation whose primitive gave a block: register
// it at the top, or give it back.
bool EnterNew(int id, const void *result) {
    const bool entered = Register(-1, id, AddressOf(result));
    if (!entered) Call(kFree);
    return entered;
}

void DoMalloc(size_t size, Place at, uint8_t seed) {
    size = Tame(size);
    g_obtained = nullptr;
    void *p = Malloc(size, at);
    int id = -1;
    bool expect = false;
    if (size <= kMaxRequest && !Call(kMalloc, size + H)) {
        id = NewBlock(size, at);
        expect = EnterNew(id, p);
    }
    Settle("xz_malloc", p, id, expect);
    if (p) Fill(g_model->blocks[id], seed);
    CompareOutcome("xz_malloc");
}

void DoCalloc(size_t count, size_t size, Place at, uint8_t seed) {
    bool fits = size == 0 || count <= SIZE_MAX / size;
    size_t bytes = fits ? count * size : 0;
    if (fits && Tame(bytes) != bytes) {
        count = 1;
        size = bytes = Tame(bytes);
    }
    g_obtained = nullptr;
    void *p = Calloc(count, size, at);
    int id = -1;
    bool expect = false;
    if (fits && bytes <= kMaxRequest && !Call(kCalloc, bytes + H)) {
        id = NewBlock(bytes, at);
        expect = EnterNew(id, p);
    }
    Settle("xz_calloc", p, id, expect);
    if (p) {
        Block &b = g_model->blocks[id];
        static const std::vector<unsigned char> zeros(kPatternBytes);
        CHECK(bytes <= zeros.size() && std::memcmp(b.host, zeros.data(), bytes) == 0, "xz_calloc: not zero-filled");
        Fill(b, seed);
    }
    CompareOutcome("xz_calloc");
}

void DoStrdup(const char *text, Place at, uint8_t seed) {
    g_obtained = nullptr;
    char *p = Strdup(text, at);
    int id = -1;
    bool expect = false;
    size_t size = 0;
    if (text) {
        Call(kStrlen);
        size = std::strlen(text) + 1;
        if (!Call(kMalloc, size + H)) {
            id = NewBlock(size, at);
            expect = EnterNew(id, p);
            if (expect) Call(kStrcpy);
        }
    }
    Settle("xz_strdup", p, id, expect);
    if (p) {
        CHECK(std::memcmp(p, text, size) == 0, "xz_strdup: copy differs");
        Fill(g_model->blocks[id], seed);
    }
    CompareOutcome("xz_strdup");
}

void DoFree(unsigned char *ptr, Place at) {
    Model &m = *g_model;
    if (ptr) {
        const void *block = BlockOf(ptr);
        if (block == nullptr) {
            ExpectWarning(false, at);
        } else {
            if (kLocated && m.anticipate) {
                g_expected.push_back({kAnticipate, PlaceKey(at.file, at.line)});
            }
            const int id = FindLive(block);
            if (id >= 0) {
                const Block &b = m.blocks[id];
                VerifyHeader(b);
                VerifyContents(b, b.size);
                Call(kMemcpy);  // the index read
                if (b.header_index == b.slot) {
                    Unregister(b.slot);
                    Call(kFree);
                    DropLive(id);
                } else {
                    ExpectWarning(true, at);  // an overwritten index vouches for nothing
                }
            } else {
                ExpectWarning(true, at);
            }
        }
    }
    Free(ptr, at);
    CompareOutcome("xz_free");
}

void DoRealloc(unsigned char *ptr, size_t size, Place at, uint8_t seed) {
    Model &m = *g_model;
    size = Tame(size);
    const void *block = ptr ? BlockOf(ptr) : nullptr;
    const int old = block ? FindLive(block) : -1;
    if (old >= 0) {
        VerifyHeader(m.blocks[old]);
        VerifyContents(m.blocks[old], m.blocks[old].size);
    }
    g_obtained = nullptr;
    void *p = Realloc(ptr, size, at);
    int id = -1;
    bool expect = false;
    if (!block) {
        if (size <= kMaxRequest && !Call(kRealloc, size + H)) {
            id = NewBlock(size, at);
            expect = EnterNew(id, p);
        }
    } else if (old < 0 || m.blocks[old].header_index != m.blocks[old].slot) {
        ExpectWarning(true, at);  // not ours, whatever the size
    } else if (size > kMaxRequest) {
        // ours, but the header would not fit: null, and the block stays
    } else if (!IndexReserveAny()) {
        // no room in the index for the new address: refused before the primitive
    } else if (!Call(kRealloc, size + H)) {
        // The old block's entry moves to the new one, in the same slot.
        const int32_t slot = m.blocks[old].slot;
        const uintptr_t old_address = reinterpret_cast<uintptr_t>(m.blocks[old].host) - H;
        id = NewBlock(size, at);
        m.blocks[id].seed = m.blocks[old].seed;
        m.slots[slot] = -1;
        if (!OnGranule(old_address)) m.exact.erase(old_address);
        expect = Register(slot, id, AddressOf(p));
        CHECK(expect, "model: a resize cannot need growth");
    }
    if (p && old >= 0) {
        const size_t kept = m.blocks[old].size < size ? m.blocks[old].size : size;
        DropLive(old);
        Settle("xz_realloc", p, id, expect);
        VerifyContents(m.blocks[id], kept);
    } else {
        Settle("xz_realloc", p, id, expect);
    }
    if (p) Fill(m.blocks[id], seed);
    CompareOutcome("xz_realloc");
}

void ExpectReport(int64_t count) {
    Model &m = *g_model;
    const Proc channel = m.log != kProcNone ? m.log : m.warn;
    const Receiver to = ReceiverOf(channel);
    uint64_t bytes = 0;  // wraps like the library's sum of overwritten sizes
    bool any = false;
    const char *file = nullptr;
    int32_t line = -1;
    size_t size = SIZE_MAX;
    int64_t repeats = 0;
    for (int id : m.slots) {
        if (id < 0) continue;
        const Block &b = m.blocks[id];
        bytes += static_cast<uint64_t>(b.header_size);
        if (!any) {
            g_expected.push_back({to, "Memory Leak!\n"});
            if (channel == kProcSwitching) m.warn = m.warn == kProcWarnA ? kProcWarnB : kProcWarnA;
            any = true;
        }
        const Place place = b.header_place;
        if (place.file == file && place.line == line && b.header_size == size) {
            ++repeats;
            continue;
        }
        if (repeats > 0) {
            g_expected.push_back({to, Format(100, "Another %" PRId64 " pointers - same line, and size\n", repeats)});
        }
        g_expected.push_back({to, Format(10240, "File: %s, line %d, size %zu\n",
                                         place.file ? place.file : "(null)", place.line, b.header_size)});
        file = place.file;
        line = place.line;
        size = b.header_size;
        repeats = 0;
    }
    if (repeats > 0) {
        g_expected.push_back(
            {to, Format(100, "Another %" PRId64 " pointers allocated - same line, and same size\n", repeats)});
    }
    if (!any) return;
    const int64_t overhead = count * static_cast<int64_t>(H) +
                             int64_t{m.capacity} * static_cast<int64_t>(sizeof(void *)) + IndexBytes();
    const char *pointer = channel == m.warn ? "" : "See the memory leak log for details\n\n";
    g_expected.push_back(
        {ReceiverOf(m.warn),
         Format(1024,
                "Memory leak detected!:\n%" PRId64 " pointers, %" PRId64 " bytes (%.2f Kb)\n"
                "%sExtra memory for debug info: %" PRId64 " bytes (%.2f Kb)\n"
                "Average per pointer %g bytes\n\n"
                "Total allocations in session including ones freed normally:\n"
                "%" PRId64 " pointers, %.0f bytes (%.2f Kb)\n",
                count, static_cast<int64_t>(bytes), static_cast<double>(static_cast<int64_t>(bytes)) * kPerKb,
                pointer, overhead,
                static_cast<double>(overhead) * kPerKb, static_cast<double>(overhead) / static_cast<double>(count),
                g_total_allocations, g_total_bytes, g_total_bytes * kPerKb)});
}

void DoCheck() {
    Model &m = *g_model;
    const int64_t count = static_cast<int64_t>(m.live.size());
    for (int id : m.live) {
        VerifyHeader(m.blocks[id]);
        VerifyContents(m.blocks[id], m.blocks[id].size);
    }
    if (kLocated) ExpectReport(count);
    for (int64_t i = 0; i < count; ++i) Call(kFree);
    if (m.capacity) Call(kFree);  // the table; the index's pages go back to the system
    const int got = ZembrixCheckAndFree();
    CHECK(got == count, "ZembrixCheckAndFree gave %d, model has %" PRId64 " live blocks", got, count);
    CHECK(m.warn == g_warn_installed, "model and fuzzer disagree on the warn procedure");
    while (!m.live.empty()) DropLive(m.live.back());
    m.slots.clear();
    m.capacity = 0;
    m.directory = 0;
    m.leaves.clear();
    m.spare = false;
    m.exact.clear();
    CompareOutcome("ZembrixCheckAndFree");
}

void SetWarn(Proc p) {
    g_model->warn = g_warn_installed = p;
    SetZembrixWarnProc(WarnFn(p));
}

void SetLog(Proc p) {
    g_model->log = p;
    SetZembrixLogProc(LogFn(p));
}

void SetIndexSchedule(uint32_t pass, uint32_t refuse) {
    g_index_schedule = Schedule{pass, refuse};
    g_model->index_schedule = Schedule{pass, refuse};
}

void SetCounting(bool counting) {
    Model &m = *g_model;
    m.counting = counting;
    InstallPrimitives(counting);
    for (int p = 0; p < kPrims; ++p) m.calls[p] = g_calls[p];  // counts restart from here
    m.index_requests = g_index_requests;
    // The model learns where a block went from the primitives it counts, or
    // from the library's answer; with the C library's primitives a refused
    // index request would leave it guessing, so none is refused then.
    if (!counting) SetIndexSchedule(0, 0);
}

void SetSchedule(Prim p, uint32_t pass, uint32_t refuse) {
    g_schedule[p] = Schedule{pass, refuse};
    g_model->schedule[p] = Schedule{pass, refuse};
}

// The host writes over a live block's header, as an underrun of the block
// in front of it would: any index (the slots of its neighbours, places
// outside the table, anything), any bytes in the padding, and in the located
// build any line and size and one of the fuzzer's file names (the report
// prints the name, so it must stay a string). Whatever was written, the
// library must not write outside its table, release the block while the
// host can still reach it, or release it twice: the model expects every
// release and resize of it to be refused until a compaction rewrites its
// index, and ASan watches the rest.
void Scribble(Input &in, uint8_t which) {
    Model &m = *g_model;
    if (m.live.empty()) return;
    Block &b = m.blocks[m.live[in.Byte() % m.live.size()]];
    unsigned char *header = b.host - H;
    int32_t index = 0;
    switch (which % 8) {
        case 0: index = b.slot - 1; break;
        case 1: index = b.slot + 1; break;
        case 2: index = -1 - static_cast<int32_t>(in.Byte()); break;
        case 3: index = TableCount() + static_cast<int32_t>(in.Byte()); break;
        case 4: index = 100000; break;
        case 5: index = b.slot; break;  // written back unchanged
        default: index = static_cast<int32_t>(in.U32()); break;
    }
    std::memcpy(header + offsetof(zbx_block_header, index), &index, sizeof index);
    b.header_index = index;
    for (size_t at = sizeof(zbx_block_header); at < H; ++at) header[at] = in.Byte();
#ifdef ZEMBRIX_LOCATED
    if (which & 0x08) {
        const Place place = ReadPlace(in);
        std::memcpy(header + offsetof(zbx_block_header, file), &place.file, sizeof place.file);
        std::memcpy(header + offsetof(zbx_block_header, line), &place.line, sizeof place.line);
        b.header_place = place;
    }
    if (which & 0x10) {
        const size_t size = (which & 0x20) ? static_cast<size_t>(in.U64()) : ReadSize(in);
        std::memcpy(header + offsetof(zbx_block_header, size), &size, sizeof size);
        b.header_size = size;
    }
#endif
    VerifyHeader(b);
    CompareOutcome("header overwrite");
}

std::string ReadText(Input &in) {
    const size_t length = in.Byte() % 48;
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(in.Byte());
        text.push_back(c ? c : 'z');
    }
    return text;
}

void Run(Input &in) {
    Model &m = *g_model;
    void *heap = std::malloc(64);  // a C library block that never came from the library
    Foreign frame;
    long ops = 0;
    while (!in.Empty() && ops < kMaxOpsPerInput) {
        const uint8_t op = in.Byte();
        ++ops;
        switch (op % 16) {
            case 0: case 1: {
                const size_t size = ReadSize(in);
                DoMalloc(size, ReadPlace(in), in.Byte());
                break;
            }
            case 2: {
                const uint8_t shape = in.Byte();
                size_t count = in.Byte() % 17;
                size_t size = in.Byte();
                if (shape % 8 == 6) {  // count x size beyond size_t
                    count += 2;
                    size = SIZE_MAX / count + 1 + in.Byte();
                } else if (shape % 8 == 7) {  // fits size_t, but not with the header
                    count = 1;
                    size = kMaxRequest + 1 + in.Byte() % H;
                }
                DoCalloc(count, size, ReadPlace(in), in.Byte());
                break;
            }
            case 3: case 4: {
                unsigned char *ptr = ReadPointer(in, frame, heap);
                const size_t size = ReadSize(in);
                DoRealloc(ptr, size, ReadPlace(in), in.Byte());
                break;
            }
            case 5: {
                const uint8_t which = in.Byte();
                std::string text = ReadText(in);
                const char *arg = which % 8 == 0 ? nullptr : which % 8 == 1 ? "" : which % 8 == 2 ? LongName() : text.c_str();
                DoStrdup(arg, ReadPlace(in), in.Byte());
                break;
            }
            case 6: case 7: case 8: {
                unsigned char *ptr = ReadPointer(in, frame, heap);
                DoFree(ptr, ReadPlace(in));
                break;
            }
            case 9: {  // a run of equal allocations: growth, compaction, folding
                const size_t n = 1 + in.Byte() * 9u;
                const size_t size = in.Byte() % 64;
                const Place at = ReadPlace(in);
                for (size_t i = 0; i < n && ops < kMaxOpsPerInput; ++i, ++ops) DoMalloc(size, at, static_cast<uint8_t>(i));
                break;
            }
            case 10: {  // release every k-th live block: holes
                const size_t step = 1 + in.Byte() % 8;
                const Place at = ReadPlace(in);
                std::vector<unsigned char *> doomed;
                for (size_t i = 0; i < m.live.size(); i += step) doomed.push_back(m.blocks[m.live[i]].host);
                for (unsigned char *p : doomed) DoFree(p, at);
                ops += static_cast<long>(doomed.size());
                break;
            }
            case 11: DoCheck(); break;
            case 12: {
                const uint8_t which = in.Byte();
                if (which % 2) {
                    SetWarn(which & 2 ? kProcWarnB : kProcWarnA);
                } else {
                    // No log, a log of its own, the warn procedure itself, or one that swaps the warn procedure.
                    static const Proc kLogs[] = {kProcNone, kProcLog, kProcWarnA, kProcWarnB, kProcSwitching};
                    SetLog(kLogs[(which >> 1) % 5]);
                }
                break;
            }
            case 13: {
                const uint8_t which = in.Byte();
                if (which & 0x80) {
                    Scribble(in, which);
                } else {
                    const bool on = which & 1;
                    m.anticipate = on;
                    SetZembrixAnticipateFreeProc(on ? Anticipate : nullptr);
                }
                break;
            }
            case 14: SetCounting(in.Byte() % 4 != 0); break;
            case 15: {
                const uint8_t which = in.Byte();
                const uint32_t pass = in.Byte() % 8;
                if (which % 4 < 3) {
                    SetSchedule(static_cast<Prim>(which % 4), pass, (which >> 2) % 4);
                } else if (m.counting) {
                    SetIndexSchedule(pass, (which >> 2) % 4);
                }
                break;
            }
        }
    }
    std::free(heap);
}

// Brings the library to where a freshly loaded one stands as far as its
// behaviour goes: an empty registry and the next compaction exactly
// kCompactStep registrations away. Without it an input's compactions would
// fall where earlier inputs left the threshold, and a crash kept from a long
// run might not happen again when its input is replayed alone. (Only the
// lifetime totals in the located summary still tell the two apart, and the
// model keeps those.)
void AlignCompaction() {
    InstallPrimitives(false);
    SetZembrixAnticipateFreeProc(nullptr);
    const int64_t due = g_compact_at - g_total_allocations;
    for (int64_t i = 0; i < due; ++i) {
        // One block at a time, so the compaction finds one live block and
        // sets the next one kCompactStep away.
        void *p = Malloc(0, Place{kFileA, 0});
        CHECK(p != nullptr, "an allocation failed while aligning");
        Free(p, Place{kFileA, 0});
    }
    g_total_allocations += due;
    g_compact_at = g_total_allocations + kCompactStep;
    CHECK(ZembrixCheckAndFree() == 0, "a block outlived the previous input");
    CHECK(g_index_held == 0, "%" PRId64 " bytes of index pages outlived a check", g_index_held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    AlignCompaction();
    Model model;
    g_model = &model;
    // A known start: counting primitives with nothing scheduled, the first
    // warn procedure, no log, anticipate-free captured.
    zembrix_test_index_memory_hook(IndexHook);
    zembrix_test_index_return_hook(IndexReturnHook);
    for (Prim p : {kMalloc, kCalloc, kRealloc}) SetSchedule(p, 0, 0);
    SetIndexSchedule(0, 0);
    SetCounting(true);
    SetWarn(kProcWarnA);
    SetLog(kProcNone);
    SetZembrixAnticipateFreeProc(Anticipate);
    g_seen.clear();
    g_expected.clear();

    Input in(data, size);
    Run(in);

    // Leave nothing behind for the next input.
    for (Prim p : {kMalloc, kCalloc, kRealloc}) SetSchedule(p, 0, 0);
    SetIndexSchedule(0, 0);
    DoCheck();
    g_model = nullptr;
    return 0;
}

#ifdef ZEMBRIX_FUZZ_REPORT_OPERATIONS
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit([] { std::fprintf(stderr, "model fuzzer: %" PRIu64 " operations checked\n", g_operations); });
    return 0;
}
#endif

// For the replay driver.
uint64_t ZembrixFuzzOperations() { return g_operations; }
