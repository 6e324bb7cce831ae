// The fork handlers and their installation (see fork_handlers.h).
#include "fork_handlers.h"

#ifdef ZBX_PLATFORM_FORKS

#include "registry.h"

namespace zembrix {

constinit ForkHandlerState g_fork_handlers = {kForkHandlersAbsent, 0};

namespace {

// The address index, the table and the counters are all guarded by the
// registry lock, so holding it across the fork is all a child needs.
void BeforeFork() { g_registry.lock.Acquire(); }
void AfterForkInParent() { g_registry.lock.Release(); }
// The child has one thread, the one that forked, and it held the lock. The
// handlers ran, so they are recorded in the child whatever state the fork
// copied: one forked while a thread was finishing their installation must
// not install them again.
void AfterForkInChild() {
    g_fork_handlers.state.store(kForkHandlersInstalled, std::memory_order_release);
    g_registry.lock.Release();
}

// Installs the handlers; the caller has made itself the installer. A
// refusal (no memory) leaves the next hold to try again.
void Install(std::atomic<uint32_t> &state) {
    const bool installed = platform::OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    state.store(installed ? kForkHandlersInstalled : kForkHandlersAbsent, std::memory_order_release);
}

}  // namespace

void InstallForkHandlers() {
    std::atomic<uint32_t> &state = g_fork_handlers.state;
    std::atomic<platform::ProcessId> &installer = g_fork_handlers.installer;
    const platform::ProcessId self = platform::ThisProcess();
    for (;;) {
        uint32_t seen = state.load(std::memory_order_acquire);
        if (seen == kForkHandlersInstalled) return;
        if (seen == kForkHandlersAbsent) {
            // Named before the state says installing: whoever sees that
            // state sees the installer's process too. Every thread of one
            // process names the same one.
            installer.store(self, std::memory_order_relaxed);
            if (state.compare_exchange_strong(seen, kForkHandlersInstalling, std::memory_order_acq_rel)) {
                // Installed twice, the handlers would take the lock twice in
                // one fork; so one thread installs and the others wait for it.
                Install(state);
                return;
            }
            continue;
        }
        // Installing. In the process that forked us the installer may be
        // mid-way, but here it does not exist: one thread of ours takes its
        // place (the handlers were not recorded before the fork, or the
        // child handler would have said so).
        platform::ProcessId named = installer.load(std::memory_order_acquire);
        if (named != self && installer.compare_exchange_strong(named, self, std::memory_order_acq_rel)) {
            Install(state);
            return;
        }
        platform::YieldSlice();
    }
}

}  // namespace zembrix

#endif
