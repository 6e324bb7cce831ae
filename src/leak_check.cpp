// ZembrixCheckAndFree: releases every block still registered and, in the
// located build, reports them.
#include <cinttypes>

#include "registry.h"
#include "text.h"
#include "zembrix/detail/protocol.h"

namespace zembrix {
namespace {

Registry &registry = g_registry;

#ifdef ZEMBRIX_LOCATED

// The report of one check. Lives in the check's frame, buffers included: a
// check needs no memory, so it works when the heap is exhausted.
class LeakReport {
public:
    // The channel is chosen once: a log procedure set during the walk does
    // not split the details between two receivers.
    LeakReport() {
        LogProc log = Load(g_slots.log);
        channel_ = log ? log : Load(g_slots.warn);
    }

    // Lock held; `block` is registered, so its header is ours to read.
    void Leak(const void *block) {
        const auto *header = static_cast<const zbx_block_header *>(block);
        bytes_ += header->size;  // unsigned: a size the host wrote over cannot overflow the sum
        overhead_ += static_cast<int64_t>(kHeaderSize);
        if (!any_) {
            channel_(ZEMBRIX_PROTOCOL_START);
            any_ = true;
        }
        // File names compare as pointers: equal strings at two addresses are
        // two places as far as the report is concerned.
        if (header->file == file_ && header->line == line_ && header->size == size_) {
            ++repeats_;
            return;
        }
        if (repeats_ > 0) {
            char note[kNoteBuffer];
            FormatText(note, sizeof note, ZEMBRIX_PROTOCOL_NOTE "%" PRId64 ZEMBRIX_PROTOCOL_NOTE_REPEATS,
                       repeats_);
            channel_(note);
        }
        char detail[kDetailBuffer];
        FormatDetail(detail, sizeof detail, header->file, header->line, header->size);
        channel_(detail);
        file_ = header->file;
        line_ = header->line;
        size_ = header->size;
        repeats_ = 0;
    }

    // Lock held, before the table and the index are released.
    void FinishLocked(int64_t count) {
        if (repeats_ > 0) {
            char note[kNoteBuffer];
            FormatText(note, sizeof note, ZEMBRIX_PROTOCOL_NOTE "%" PRId64 ZEMBRIX_PROTOCOL_NOTE_LAST, repeats_);
            channel_(note);
        }
        if (!any_) return;
        overhead_ += static_cast<int64_t>(registry.table_capacity) * static_cast<int64_t>(sizeof(void *));
        overhead_ += static_cast<int64_t>(registry.index.mapped_bytes);

        // Read again: a log procedure may have installed another warn
        // procedure during the walk, and that one gets the summary.
        const WarnProc warn = Load(g_slots.warn);
        const char *pointer = channel_ == warn ? "" : "See the memory leak log for details\n\n";
        constexpr double kPerKb = 0.0009765625;
        char summary[kSummaryBuffer];
        // One format line per line of the summary, as it is printed.
        // clang-format off
        FormatText(summary, sizeof summary,
                   ZEMBRIX_PROTOCOL_SUMMARY "\n%" PRId64 " pointers, %" PRId64 " bytes (%.2f Kb)\n"
                   "%sExtra memory for debug info: %" PRId64 " bytes (%.2f Kb)\n"
                   "Average per pointer %g bytes\n\n"
                   "Total allocations in session including ones freed normally:\n"
                   "%" PRId64 " pointers, %.0f bytes (%.2f Kb)\n",
                   count, static_cast<int64_t>(bytes_), static_cast<double>(static_cast<int64_t>(bytes_)) * kPerKb,
                   pointer, overhead_,
                   static_cast<double>(overhead_) * kPerKb,
                   static_cast<double>(overhead_) / static_cast<double>(count), registry.total_allocations,
                   registry.total_bytes, registry.total_bytes * kPerKb);
        // clang-format on
        warn(summary);
    }

private:
    static constexpr size_t kDetailBuffer = ZEMBRIX_PROTOCOL_DETAIL_BUFFER;
    static constexpr size_t kSummaryBuffer = ZEMBRIX_PROTOCOL_SUMMARY_BUFFER;
    static constexpr size_t kNoteBuffer = ZEMBRIX_PROTOCOL_NOTE_BUFFER;

    LogProc channel_;
    bool any_ = false;
    uint64_t bytes_ = 0;
    int64_t overhead_ = 0;
    // No block matches the starting key: a block of SIZE_MAX bytes cannot
    // be handed out, its header would not fit.
    const char *file_ = nullptr;
    int32_t line_ = -1;
    size_t size_ = SIZE_MAX;
    int64_t repeats_ = 0;
};

#else

// The plain build counts and writes nothing.
struct LeakReport {
    void Leak(const void *) {}
    void FinishLocked(int64_t) {}
};

#endif

}  // namespace
}  // namespace zembrix

using namespace zembrix;

extern "C" ZEMBRIX_API int ZembrixCheckAndFree(void) {
    LeakReport report;
    LockHolder hold(registry.lock);
    int64_t leaked = 0;
    for (int32_t i = 0; i < registry.table_count; ++i) {
        void *block = registry.table[i];
        if (!block) continue;
        report.Leak(block);
        Load(g_slots.free)(block);
        registry.table[i] = nullptr;
        ++leaked;
    }
    report.FinishLocked(leaked);
    TearDownLocked();
    return static_cast<int>(leaked);  // slots are numbered in 32 bits, so it fits
}
