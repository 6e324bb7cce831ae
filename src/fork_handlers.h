// The registry lock taken around every fork, so that a child forked while
// other threads are inside the library finds the lock free and the registry
// whole: the holder's step, whatever it was, is finished before the fork
// copies the process. The child keeps the parent's blocks as its own.
//
// Nothing of the library's may run at load, so the handlers are installed by
// the first hold of the registry lock, once per load of the library: a
// library loaded again starts from the constant zero below and installs its
// own. They are installed before that hold takes the lock, never under it:
// the C library may hold its own handler lock while it runs the handlers,
// and one of them takes the registry lock.
#ifndef ZEMBRIX_FORK_HANDLERS_H
#define ZEMBRIX_FORK_HANDLERS_H

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace zembrix {

#ifdef ZBX_PLATFORM_FORKS

enum : uint32_t { kForkHandlersAbsent, kForkHandlersInstalling, kForkHandlersInstalled };

// A cache line of its own, written once per load: every hold of the lock
// reads it, and a line no one writes stays in every core's cache.
//
// `installer` is the process in which a thread is installing them: a child
// forked meanwhile copies the installing state but not the thread, so a
// state left installing by another process is the child's to finish.
struct alignas(64) ForkHandlerState {
    std::atomic<uint32_t> state;
    std::atomic<platform::ProcessId> installer;
};
extern constinit ForkHandlerState g_fork_handlers;

void InstallForkHandlers();

inline void WatchForks() {
    if (g_fork_handlers.state.load(std::memory_order_acquire) != kForkHandlersInstalled) {
        InstallForkHandlers();
    }
}

#else

inline void WatchForks() {}

#endif

}  // namespace zembrix

#endif
