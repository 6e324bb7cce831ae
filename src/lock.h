// The registry lock: one word, taken with an atomic exchange. It owns nothing
// but its word; what it protects (the registry and the address index) is
// listed in registry.h. Everyone who touches the registry takes it through a
// LockHolder; nothing else may.
#ifndef ZEMBRIX_LOCK_H
#define ZEMBRIX_LOCK_H

#include "fork_handlers.h"
#include "platform.h"

namespace zembrix {

class Lock {
public:
    constexpr Lock() = default;
    // The uncontended case stays inline: one exchange.
    void Acquire() {
        if (platform::Exchange(&word_, 1) != 0) AcquireContended();
    }
    void Release() { platform::Unlock(&word_); }
    bool Held() const { return platform::Peek(&word_) != 0; }

private:
    void AcquireContended();
    // A cache line of its own (the alignment pads the class to 64 bytes):
    // waiters polling the word must not pull the registry fields the holder
    // is writing away from it.
    alignas(64) platform::LockWord word_{0};
};

class LockHolder {
public:
    // Before the first acquisition, and outside the lock: the fork
    // handlers (fork_handlers.h).
    explicit LockHolder(Lock &lock) : lock_(lock) {
        WatchForks();
        lock_.Acquire();
    }
    ~LockHolder() { lock_.Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

private:
    Lock &lock_;
};

}  // namespace zembrix

#endif
