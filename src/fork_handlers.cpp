// The fork handlers and their installation (see fork_handlers.h).
#include "fork_handlers.h"

#ifdef ZBX_PLATFORM_FORKS

#include "registry.h"

namespace zembrix {

constinit ForkHandlerState g_fork_handlers = {kForkHandlersAbsent};

namespace {

// The address index, the table and the counters are all guarded by the
// registry lock, so holding it across the fork is all a child needs.
void BeforeFork() { g_registry.lock.Acquire(); }
void AfterForkInParent() { g_registry.lock.Release(); }
// The child has one thread, the one that forked, and it held the lock.
void AfterForkInChild() { g_registry.lock.Release(); }

}  // namespace

void InstallForkHandlers() {
    std::atomic<uint32_t> &state = g_fork_handlers.state;
    for (;;) {
        uint32_t seen = state.load(std::memory_order_acquire);
        if (seen == kForkHandlersInstalled) return;
        if (seen == kForkHandlersAbsent &&
            state.compare_exchange_strong(seen, kForkHandlersInstalling, std::memory_order_acquire)) {
            // Installed twice, the handlers would take the lock twice in one
            // fork; so one thread installs and the others wait for it. A
            // refusal (no memory) leaves the next hold to try again.
            const bool installed = platform::OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
            state.store(installed ? kForkHandlersInstalled : kForkHandlersAbsent, std::memory_order_release);
            return;
        }
        platform::YieldSlice();
    }
}

}  // namespace zembrix

#endif
