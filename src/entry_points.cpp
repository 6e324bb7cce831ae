// The exported allocation functions and the release check.
#include "registry.h"
#include "text.h"
#include "zembrix/detail/protocol.h"

namespace zembrix {
namespace {

// The caller's place, carried to warnings and to the anticipate-free call.
struct Place {
#ifdef ZEMBRIX_LOCATED
    const char *file;
    int32_t line;
#endif
};

// ZBX_CALLER_PARAMS ends the exported argument lists; ZBX_CALLER_ARGS forwards
// them; ZBX_CALLER_PLACE packs them.
#ifdef ZEMBRIX_LOCATED
#define ZBX_CALLER_PARAMS , const char *file, int32_t line
#define ZBX_CALLER_ARGS , file, line
#define ZBX_CALLER_PLACE (Place{file, line})
inline Record MakeRecord(size_t size, const char *file, int32_t line) { return {size, file, line}; }
#else
#define ZBX_CALLER_PARAMS
#define ZBX_CALLER_ARGS
#define ZBX_CALLER_PLACE (Place{})
inline Record MakeRecord(size_t) { return {}; }
#endif

Registry &registry = g_registry;

constexpr size_t kWarningBuffer = ZEMBRIX_PROTOCOL_WARNING_BUFFER;

#ifdef ZEMBRIX_LOCATED
#define ZBX_AT_LINE ZEMBRIX_PROTOCOL_PLACE "%.*s" ZEMBRIX_PROTOCOL_PLACE_LINE "%d\n"
#define ZBX_AT_LINE_ARGS , NamePrecision(kWarningBuffer), Printable(place.file), place.line
inline void AnticipateFree(const Place &place) {
    const AnticipateFreeProc anticipate = Load(g_slots.anticipate_free);
    if (!IsDefaultAnticipateFree(anticipate)) anticipate(place.file, place.line);
}
#else
#define ZBX_AT_LINE ""
#define ZBX_AT_LINE_ARGS
inline void AnticipateFree(const Place &) {}
#endif

constexpr const char kNullWarning[] = ZEMBRIX_PROTOCOL_NULL_WARNING ZBX_AT_LINE;
constexpr const char kWildWarning[] = ZEMBRIX_PROTOCOL_WILD_WARNING ZBX_AT_LINE;

// Never called with the lock held: a warn procedure may take its time.
void WarnNull([[maybe_unused]] const Place &place) {
    char text[kWarningBuffer];
    FormatText(text, sizeof text, kNullWarning ZBX_AT_LINE_ARGS);
    Load(g_slots.warn)(text);
}

void WarnWild([[maybe_unused]] const Place &place) {
    char text[kWarningBuffer];
    FormatText(text, sizeof text, kWildWarning ZBX_AT_LINE_ARGS);
    Load(g_slots.warn)(text);
}

// Registers a block the caller has just obtained and gives the host its
// pointer. A block the registry cannot hold is given back to the free
// primitive: handing it out would make a block no one could ever release.
void *Enter(void *block, const Record &record) {
    if (!block) return nullptr;
    bool entered;
    {
        LockHolder hold(registry.lock);
        entered = RegisterBlockLocked(-1, block, record);
    }
    if (!entered) {
        Load(g_slots.free)(block);
        return nullptr;
    }
    return HostOf(block);
}

void *Malloc(size_t size, const Record &record) {
    if (size > kMaxRequest) return nullptr;
    return Enter(Load(g_slots.malloc)(size + kHeaderSize), record);
}

// Says whether `block` may be released, and takes it out of the registry if
// so. Only a block the index vouches for has its header read.
bool CheckFree(void *block, const Place &place) {
    if (!block) {
        WarnNull(place);
        return false;
    }
    AnticipateFree(place);
    // The header the check reads once the index vouches for the block,
    // started before the lock. A prefetch reads nothing the program sees and
    // cannot fault, so a foreign pointer is safe here.
    platform::Prefetch(block);
    bool found = false;
    {
        LockHolder hold(registry.lock);
        found = ReleaseBlockLocked(block);
    }
    if (!found) WarnWild(place);
    return found;
}

}  // namespace
}  // namespace zembrix

using namespace zembrix;

extern "C" {

ZEMBRIX_API void *xz_malloc(size_t size ZBX_CALLER_PARAMS) {
    return Malloc(size, MakeRecord(size ZBX_CALLER_ARGS));
}

ZEMBRIX_API void *xz_calloc(size_t count, size_t size ZBX_CALLER_PARAMS) {
    if (count != 0 && size > SIZE_MAX / count) return nullptr;
    const size_t bytes = count * size;
    if (bytes > kMaxRequest) return nullptr;
    // One element covering the header too, so the whole block comes back zeroed.
    return Enter(Load(g_slots.calloc)(1, bytes + kHeaderSize), MakeRecord(bytes ZBX_CALLER_ARGS));
}

ZEMBRIX_API void *xz_realloc(void *ptr, size_t size ZBX_CALLER_PARAMS) {
    void *old = ptr ? BlockOf(ptr) : nullptr;
    const Record record = MakeRecord(size ZBX_CALLER_ARGS);

    void *resized = nullptr;
    bool wild = false;
    bool entered = false;
    {
        // One hold from the lookup to the entry of the new block, so no
        // release, compaction or check can move the old block meanwhile.
        LockHolder hold(registry.lock);
        IndexCell cell = old ? FindCellLocked(old) : IndexCell{};
        // Read before the resize, and only once the index has vouched for
        // the block: the primitive may release it.
        const int32_t slot = cell ? static_cast<zbx_block_header *>(old)->index : -1;
        // Every block this library hands out is registered, so a block the
        // index knows whose header names another slot has had its header
        // overwritten by the host. Entering the result at the top would
        // leave the old slot holding a released address for the next check
        // to release again; it is refused like a release of it would be.
        // Ownership is settled before the size: a pointer that is not ours
        // is reported whatever it asks for.
        if (old && (!cell || !SlotHoldsLocked(slot, old))) {
            wild = true;  // never reaches the realloc primitive
        } else if (size > kMaxRequest) {
            // cannot be served: nothing happens
        } else if (old && !ReserveForResizeLocked()) {
            // The index has no room for the address the resize may bring
            // back: refused like a resize the primitive refuses, before it
            // runs, so the old block stays as it was.
        } else {
            // The reservation may have moved the directory, and an exact
            // entry with it; a leaf's bit stays where it was.
            if (cell.exact) cell = FindCellLocked(old);
            resized = Load(g_slots.realloc)(old, size + kHeaderSize);
            if (resized && old) {
                VacateSlotLocked(slot, cell);
                entered = RegisterBlockLocked(slot, resized, record);  // its own slot: cannot fail
            } else if (resized) {
                entered = RegisterBlockLocked(-1, resized, record);
            }
        }
    }
    if (wild) {
        WarnWild(ZBX_CALLER_PLACE);
        return nullptr;
    }
    if (!resized) return nullptr;  // the old block stays as it was
    if (!entered) {
        Load(g_slots.free)(resized);
        return nullptr;
    }
    return HostOf(resized);
}

ZEMBRIX_API void xz_free(void *ptr ZBX_CALLER_PARAMS) {
    if (!ptr) return;
    void *block = BlockOf(ptr);
    if (CheckFree(block, ZBX_CALLER_PLACE)) Load(g_slots.free)(block);
}

ZEMBRIX_API char *xz_strdup(const char *text ZBX_CALLER_PARAMS) {
    if (!text) return nullptr;
    const size_t length = Load(g_slots.strlen)(text);
    if (length >= kMaxRequest) return nullptr;
    auto *copy = static_cast<char *>(Malloc(length + 1, MakeRecord(length + 1 ZBX_CALLER_ARGS)));
    if (copy) Load(g_slots.strcpy)(copy, text);
    return copy;
}

}  // extern "C"
