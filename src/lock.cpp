// The registry lock's slow path.
#include "lock.h"

#include <cstdint>

namespace zembrix {

void Lock::AcquireContended() {
    // Waiting costs the holder too: every read of the word by a waiter pulls
    // the line away, and the holder's release and next acquisition must pull
    // it back. So a waiter backs off for a doubling number of pauses without
    // touching the word, reads it (a plain read first), and only then tries
    // the exchange. Meanwhile a holder that comes straight back usually
    // finds the line still its own and takes the lock again at no transfer,
    // which keeps the total throughput of several threads from collapsing.
    // Past the longest backoff the waiter yields its time slice instead.
    // (Where moving a line between cores costs more than a whole allocation,
    // as on a 2-vCPU virtual machine, waiters that polled the word after a
    // few pauses held two threads to a third of one thread's throughput.)
    constexpr uint32_t kFirstBackoff = 8;
    constexpr uint32_t kLastBackoff = 8192;
    uint32_t backoff = kFirstBackoff;
    do {
        do {
            if (backoff <= kLastBackoff) {
                for (uint32_t i = 0; i < backoff; ++i) platform::Pause();
                backoff *= 2;
            } else {
                platform::YieldSlice();
            }
        } while (platform::Peek(&word_) != 0);
    } while (platform::Exchange(&word_, 1) != 0);
}

}  // namespace zembrix
