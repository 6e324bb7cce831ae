/*
 * zembrix/faults.h - make host allocations fail on purpose, and sweep a
 * piece of code with a failure at each of its allocations in turn, checking
 * for leaks after every run. How to reach the code under test
 * (ZEMBRIX_FAIL_GATED), the answers, the texts, the costs and real
 * libraries swept: docs/fault-sweeps.md.
 *
 * Gives (C, C++; state in the one source file that defines
 * ZEMBRIX_FAULTS_IMPLEMENTATION before including this header):
 *   zembrix_fail_sweep(body, ctx, max_runs)  n >= 0 runs that leaked; -1 the
 *       budget spent; -2 not judged (blocks from before the sweep, no
 *       allocation reached the countdown, another sweep running); -3 the
 *       suppression file unusable; -4 the report not written
 *   zembrix_fail_sweep_isolated(body, ctx, max_runs)  the same, each run in a
 *       child process (POSIX; in process on Windows): a run that dies or
 *       hangs past ZEMBRIX_SWEEP_GUARD is a crash of its own, the sweep goes
 *       on; n >= 0 runs that leaked or crashed. ZEMBRIX_SWEEP_FROM and
 *       ZEMBRIX_SWEEP_RUNS resume; zembrix_fail_sweep_crashes() the last
 *       sweep's crashed runs
 *   zembrix_fail_after(n)   the n-th host allocation from now, only that one,
 *       gives back null (n <= 0 arms nothing); zembrix_fail_off() disarms
 *   zembrix_fail_report_to(warn, log)  where the texts go (NULL: standard error)
 *   zembrix_fail_due(file, line)  for other allocation helpers: ask once per
 *       allocation, first, and fail when it gives back non-zero
 *   the XZ_ macros of zembrix/calls.h, each behind the countdown
 *   C++: zembrix::FailSweep(callable, max_runs), the same answers; with
 *       zembrix/gtest.h (either order) ZEMBRIX_EXPECT_FAIL_SWEEP(callable...,
 *       max_runs); zembrix::FailSweepIsolated and
 *       ZEMBRIX_EXPECT_FAIL_SWEEP_ISOLATED the isolated forms
 *   Reads ZEMBRIX_REPORT_DIR (PROGRAM.PID.INSTANCE.sweep.json, rewritten
 *   after every sweep) and ZEMBRIX_SUPPRESSIONS (docs/unit-tests.md).
 *
 * What counts: the XZ_ calls (and replace.h's routed ones) of files that
 * include this header or are built with ZEMBRIX_FAIL_GATED, and once a C++
 * file of the program includes it, every C++ form of zembrix/new.h
 * (zembrix/detail/gate.h), from every thread, in the order made. Calls
 * written out as xz_malloc(...) are neither counted nor refused.
 *
 * Guarantees:
 *   - A refused call gives back null without evaluating its arguments or
 *     reaching the library, whose own work never fails because of this
 *     header. A refused XZ_REALLOC(p, n) leaves p allocated; XZ_REALLOC(p,
 *     0) and XZ_REALLOC(NULL, n) are counted like any allocation. A refused
 *     C++ form calls the new-handler, tries again, then throws
 *     std::bad_alloc (the nothrow forms give back null).
 *   - One sweep at a time: one started inside a body or on another thread
 *     gives back -2 at once and leaves the running one alone.
 *   - Threads: the sweep's procedures may be called on any thread at any
 *     moment, even after a check; a refusal goes on at once to the named
 *     warn procedure on its own thread, never into a run's leaks.
 *   - Exceptions (C++): a std::bad_alloc escaping the callable ends that run
 *     as usual; any other exception ends the sweep after that run's check
 *     and is thrown on. -fno-exceptions is supported. The macro names again
 *     and sets the procedures named before on every way out.
 *   - Left set: after a sweep the library's log and warn procedures are the
 *     named ones (through a passing procedure of the sweep's); the library
 *     has no getter, so what the host set before is not restored.
 *   - Memory: from the C library, bounded by sites: of each check the first
 *     ZEMBRIX_COLLECT_LINES_KEPT (100) detail lines, the rest folded into
 *     their sites; ZEMBRIX_EXPECT_FAIL_SWEEP keeps its first 1000 texts.
 *
 * Limits:
 *   - The body must release all it allocates, on failure paths too (what a
 *     check finds is that run's leak), and end the threads it starts.
 *   - Each check releases every registered block: blocks from before the
 *     sweep are released (-2) and whatever points at them dangles. A
 *     library routed through zembrix/hooks.h can make its state before the
 *     sweep in the hooks' sweep-only mode, where that state is the C
 *     library's and unseen.
 *   - The body runs once per allocation it makes, plus once: about n²/2
 *     allocations for a body of n.
 *   - Needs GCC or Clang (__atomic built-ins) or MSVC (Interlocked
 *     functions); its lock yields with sched_yield or SwitchToThread.
 */
#ifndef ZEMBRIX_FAULTS_H
#define ZEMBRIX_FAULTS_H

#include <zembrix/calls.h>

#ifdef __cplusplus
extern "C" {
#endif

void zembrix_fail_after(long n);
void zembrix_fail_off(void);
int zembrix_fail_sweep(void (*body)(void *ctx), void *ctx, int max_runs);
int zembrix_fail_sweep_isolated(void (*body)(void *ctx), void *ctx, int max_runs);
int zembrix_fail_sweep_crashes(void);
void zembrix_fail_report_to(WarnProc warn, LogProc log);
int zembrix_fail_due(const char *file, int32_t line);

/* The steps of a sweep, for the C++ forms: taking the one sweep's place
 * (0, or -2 with a text when a sweep runs already) and giving it back; the
 * check before the first run (0; -2 with the report of blocks from
 * before; -3 when the suppression file is unusable); after each run, its check and report (what happened, as the
 * flags below); the texts for a body that reached no countdown and for a
 * budget spent. */
#define ZEMBRIX_FAIL_RUN_LEAKED 1
#define ZEMBRIX_FAIL_RUN_FINISHED 2 /* no failure was injected */
#define ZEMBRIX_FAIL_RUN_CRASHED 4  /* its child process ended without its result */
int zembrix_fail_sweep_claim_(void);
void zembrix_fail_sweep_unclaim_(void);
int zembrix_fail_sweep_start_(void);
int zembrix_fail_sweep_settle_(long run);
void zembrix_fail_sweep_unreached_(void);
void zembrix_fail_sweep_spent_(int max_runs);
int zembrix_fail_fired_(void);
void zembrix_fail_named_(WarnProc *warn, LogProc *log);
/* Non-zero from the end of a sweep's first check to the sweep's end (in an
 * isolated sweep, in each run's child alone): what zembrix/hooks.h's
 * sweep-only mode asks on every hooked allocation. */
int zembrix_fail_sweeping_(void);
/* After a sweep that started: writes the report directory's file; gives
 * back `result`, or -4 when the file could not be written. */
int zembrix_fail_sweep_done_(int result);
/* The isolated sweep, its place taken: every run in a child process. */
int zembrix_fail_sweep_isolated_claimed_(void (*body)(void *ctx), void *ctx, int max_runs);
/* In an isolated run's child, the descriptor its result goes to; -1
 * elsewhere (for tests of what the sweep makes of a torn result). */
int zembrix_fail_sweep_pipe_(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The calls.h macros, each behind the gate. Where calls.h holds only a weak
 * reference to the countdown (ZEMBRIX_FAIL_GATED), its test for presence is
 * kept. */
#undef XZ_MALLOC
#undef XZ_CALLOC
#undef XZ_REALLOC
#undef XZ_STRDUP
#ifdef ZEMBRIX_CALLS_REFUSED_
#  define ZEMBRIX_FAIL_GATE_(file, line) ZEMBRIX_CALLS_REFUSED_(file, line)
#else
#  define ZEMBRIX_FAIL_GATE_(file, line) zembrix_fail_due((file), (line))
#endif
#ifdef ZEMBRIX_LOCATED
#  define XZ_MALLOC(size) (ZEMBRIX_FAIL_GATE_(__FILE__, __LINE__) ? (void *)0 : xz_malloc((size), __FILE__, __LINE__))
#  define XZ_CALLOC(count, size) \
    (ZEMBRIX_FAIL_GATE_(__FILE__, __LINE__) ? (void *)0 : xz_calloc((count), (size), __FILE__, __LINE__))
#  define XZ_REALLOC(ptr, size) \
    (ZEMBRIX_FAIL_GATE_(__FILE__, __LINE__) ? (void *)0 : xz_realloc((ptr), (size), __FILE__, __LINE__))
#  define XZ_STRDUP(text) (ZEMBRIX_FAIL_GATE_(__FILE__, __LINE__) ? (char *)0 : xz_strdup((text), __FILE__, __LINE__))
#else
#  define XZ_MALLOC(size) (ZEMBRIX_FAIL_GATE_((const char *)0, 0) ? (void *)0 : xz_malloc(size))
#  define XZ_CALLOC(count, size) (ZEMBRIX_FAIL_GATE_((const char *)0, 0) ? (void *)0 : xz_calloc((count), (size)))
#  define XZ_REALLOC(ptr, size) (ZEMBRIX_FAIL_GATE_((const char *)0, 0) ? (void *)0 : xz_realloc((ptr), (size)))
#  define XZ_STRDUP(text) (ZEMBRIX_FAIL_GATE_((const char *)0, 0) ? (char *)0 : xz_strdup(text))
#endif

#ifdef __cplusplus
#  include <exception>
#  include <new>
#  include <utility>

#  include <zembrix/detail/gate.h>

#  if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#    define ZEMBRIX_FAULTS_EXCEPTIONS_ 1
#  else
#    define ZEMBRIX_FAULTS_EXCEPTIONS_ 0
#  endif

namespace zembrix {
namespace detail {
// Stands the countdown in front of zembrix/new.h's forms at start-up (see
// gate.h); every C++ file that includes this header installs the same one.
static const struct fault_gate_installer {
    fault_gate_installer() noexcept { fault_gate().store(&zembrix_fail_due, std::memory_order_release); }
} fault_gate_installer_;
}  // namespace detail

namespace faults_detail {
// The one sweep's place, given back on every way out of the sweep.
struct Claim {
    Claim() = default;
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim() { zembrix_fail_sweep_unclaim_(); }
};

// The sweep itself, its place taken.
template <typename Body>
int SweepClaimed(Body &body, int max_runs) {
    const int started = zembrix_fail_sweep_start_();
    if (started != 0) return started;
    int leaking = 0;
    for (long run = 1; run <= max_runs; ++run) {
        zembrix_fail_after(run);
#  if ZEMBRIX_FAULTS_EXCEPTIONS_
        try {
            body();
        } catch (const std::bad_alloc &) {
            if (!zembrix_fail_fired_()) {  // not ours: a real shortage
                zembrix_fail_sweep_settle_(run);
                zembrix_fail_sweep_done_(0);
                throw;
            }
        } catch (...) {
            zembrix_fail_sweep_settle_(run);  // disarms, checks, reports
            zembrix_fail_sweep_done_(0);
            throw;
        }
#  else
        body();
#  endif
        const int outcome = zembrix_fail_sweep_settle_(run);
        if (outcome & ZEMBRIX_FAIL_RUN_LEAKED) ++leaking;
        if (outcome & ZEMBRIX_FAIL_RUN_FINISHED) {
            if (run > 1) return zembrix_fail_sweep_done_(leaking);
            zembrix_fail_sweep_unreached_();
            return zembrix_fail_sweep_done_(-2);
        }
    }
    zembrix_fail_sweep_spent_(max_runs);
    return zembrix_fail_sweep_done_(-1);
}
}  // namespace faults_detail

namespace faults_detail {
// One isolated run of the callable, in its child process. An injected
// failure escaping as std::bad_alloc ends the run; anything else that
// escapes cannot be thrown on in the sweep's process, so it ends the child
// as an uncaught exception would (std::terminate: a crash of that run).
template <typename Body>
struct Isolated {
    Body &body;  // a function, too
};
template <typename Body>
void RunIsolated(void *isolated) {
#  if ZEMBRIX_FAULTS_EXCEPTIONS_
    try {
        static_cast<Isolated<Body> *>(isolated)->body();
    } catch (const std::bad_alloc &) {
        if (!zembrix_fail_fired_()) std::terminate();
    } catch (...) {
        std::terminate();
    }
#  else
    static_cast<Isolated<Body> *>(isolated)->body();
#  endif
}

template <typename Body>
int SweepIsolatedClaimed(Body &body, int max_runs) {
    Isolated<Body> isolated = {body};
    return zembrix_fail_sweep_isolated_claimed_(&RunIsolated<Body>, &isolated, max_runs);
}
}  // namespace faults_detail

// The sweep over a callable. Gives back what zembrix_fail_sweep gives back.
template <typename Body>
int FailSweep(Body &&body, int max_runs) {
    if (zembrix_fail_sweep_claim_() != 0) return -2;
    const faults_detail::Claim claim;
    return faults_detail::SweepClaimed(body, max_runs);
}

// The sweep over a callable, each run in a child process of its own (POSIX;
// on Windows in this process, as FailSweep). Gives back what
// zembrix_fail_sweep_isolated gives back.
template <typename Body>
int FailSweepIsolated(Body &&body, int max_runs) {
    if (zembrix_fail_sweep_claim_() != 0) return -2;
    const faults_detail::Claim claim;
    return faults_detail::SweepIsolatedClaimed(body, max_runs);
}

}  // namespace zembrix
#endif /* __cplusplus */

#endif /* ZEMBRIX_FAULTS_H */

/* ---------------------------------------------------------- GoogleTest
 * Outside the include guard: whichever of this header and zembrix/gtest.h
 * comes second brings it in (gtest.h includes this header again when it
 * finds it included). */
#if defined(__cplusplus) && defined(ZEMBRIX_GTEST_H) && !defined(ZEMBRIX_FAULTS_GTEST_FORM)
#define ZEMBRIX_FAULTS_GTEST_FORM
#include <mutex>
#include <string>

namespace zembrix {
namespace faults_detail {
// The sweep's texts. The library calls the warn procedure on whichever
// thread released a pointer it refused, outside its lock, at any moment.
struct Collector {
    std::mutex mutex;
    std::string text;
    unsigned long texts = 0;  // kept in `text`; the rest only counted
    unsigned long dropped = 0;
    bool refused = false;
};
// The sweep's texts a test's failure holds at most (each run's report is
// bounded already; this bounds the number of runs told).
constexpr unsigned long kTextsKept = 1000;
inline Collector &Collected() {
    static Collector collector;
    return collector;
}
inline void Collect(const char *text) {
    Collector &c = Collected();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (IsReleaseRefusal(text)) c.refused = true;
    if (c.texts < kTextsKept) {
        ++c.texts;
        c.text += text;
    } else {
        ++c.dropped;
    }
}

// Names again the procedures named before the sweep, and sets them (the
// leak-check listener's own warn procedure while it watches a test), on
// every way out.
class NamedAgain {
public:
    NamedAgain() { zembrix_fail_named_(&warn_, &log_); }
    NamedAgain(const NamedAgain &) = delete;
    NamedAgain &operator=(const NamedAgain &) = delete;
    ~NamedAgain() {
        zembrix_fail_report_to(warn_, log_);
        SetZembrixWarnProc(LeakCheckListener::DuringTest(warn_));
        SetZembrixLogProc(log_);
    }

private:
    WarnProc warn_;
    LogProc log_;
};

inline std::string Verdict(int leaking) {
    if (leaking == -1) return "Zembrix: the fault sweep did not finish";
    if (leaking == -2) return "Zembrix: the fault sweep could not judge the body (it gave back -2)";
    if (leaking == -3)
        return "Zembrix: the fault sweep did not run: the suppression file is unusable (it gave back -3)";
    if (leaking == -4) return "Zembrix: the fault sweep's report could not be written (it gave back -4)";
    const int crashes = zembrix_fail_sweep_crashes();
    if (leaking > 0 && crashes > 0)
        return "Zembrix: " + std::to_string(leaking) + (leaking == 1 ? " run" : " runs") +
               " of the fault sweep leaked or crashed (" + std::to_string(crashes) + " crashed)";
    if (leaking > 0)
        return "Zembrix: " + std::to_string(leaking) + (leaking == 1 ? " run" : " runs") + " of the fault sweep leaked";
    return "Zembrix: the library refused a release during the fault sweep";
}
}  // namespace faults_detail

// Runs the sweep with its texts collected, names again the procedures named
// before (and sets them, the leak-check listener's own warn procedure while
// it watches a test), and fails the current test (at file:line) with the
// texts when a run leaked, a release was refused, the budget ran out, or the
// sweep gave back -2.
namespace faults_detail {
template <typename Body>
void ExpectFailSweepWith(Body &&body, int max_runs, const char *file, int line, bool isolated) {
    if (zembrix_fail_sweep_claim_() != 0) {
        ADD_FAILURE_AT(file, line) << "Zembrix: a fault sweep was started while another was running (one sweep at "
                                      "a time): this one ran nothing";
        return;
    }
    const faults_detail::Claim claim;
    faults_detail::Collector &collector = faults_detail::Collected();
    {
        std::lock_guard<std::mutex> hold(collector.mutex);
        collector.text.clear();
        collector.texts = collector.dropped = 0;
        collector.refused = false;
    }
    int leaking;
    {
        const faults_detail::NamedAgain named;
        zembrix_fail_report_to(&faults_detail::Collect, &faults_detail::Collect);
        leaking = isolated ? faults_detail::SweepIsolatedClaimed(body, max_runs)
                           : faults_detail::SweepClaimed(body, max_runs);
    }
    std::string text;
    bool refused;
    {
        std::lock_guard<std::mutex> hold(collector.mutex);
        text.swap(collector.text);
        if (collector.dropped > 0) {
            text += "(" + std::to_string(collector.dropped) + " more texts of the sweep not shown)\n";
        }
        refused = collector.refused;
    }
    if (leaking != 0 || refused) {
        ADD_FAILURE_AT(file, line) << faults_detail::Verdict(leaking) << (text.empty() ? std::string() : ":\n" + text);
    }
}
}  // namespace faults_detail

template <typename Body>
void ExpectFailSweep(Body &&body, int max_runs, const char *file, int line) {
    faults_detail::ExpectFailSweepWith(std::forward<Body>(body), max_runs, file, line, false);
}

// As ExpectFailSweep, each run in a child process of its own
// (zembrix_fail_sweep_isolated); a crashed run fails the test too.
template <typename Body>
void ExpectFailSweepIsolated(Body &&body, int max_runs, const char *file, int line) {
    faults_detail::ExpectFailSweepWith(std::forward<Body>(body), max_runs, file, line, true);
}

namespace faults_detail {
// The macro's arguments, the callable's own commas among them: the budget
// comes last.
template <typename Body>
void ExpectFailSweepAt(const char *file, int line, Body &&body, int max_runs) {
    ExpectFailSweep(std::forward<Body>(body), max_runs, file, line);
}
template <typename Body>
void ExpectFailSweepIsolatedAt(const char *file, int line, Body &&body, int max_runs) {
    ExpectFailSweepIsolated(std::forward<Body>(body), max_runs, file, line);
}
}  // namespace faults_detail

}  // namespace zembrix

#define ZEMBRIX_EXPECT_FAIL_SWEEP(...) ::zembrix::faults_detail::ExpectFailSweepAt(__FILE__, __LINE__, __VA_ARGS__)
#define ZEMBRIX_EXPECT_FAIL_SWEEP_ISOLATED(...) \
  ::zembrix::faults_detail::ExpectFailSweepIsolatedAt(__FILE__, __LINE__, __VA_ARGS__)
#endif /* GoogleTest form */

/* ------------------------------------------------------ implementation */
#if defined(ZEMBRIX_FAULTS_IMPLEMENTATION) && !defined(ZEMBRIX_FAULTS_IMPLEMENTED)
#define ZEMBRIX_FAULTS_IMPLEMENTED
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#  include <errno.h>
#  include <fcntl.h>
#  include <poll.h>
#  include <signal.h>
#  include <sys/select.h>
#  include <sys/times.h>
#  include <sys/types.h>
#  include <sys/wait.h>
#  include <time.h>
#  include <unistd.h>
#endif

#include <zembrix/detail/collect.h>

#include <zembrix/detail/fork_lock.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `remaining` counts down to the allocation that fails; only the call that
 * takes it from 1 to 0 fails, and concurrent calls may take it a little
 * below 0, which arms nothing. That call alone writes the place, before it
 * sets `fired`, which readers load first. */
static struct {
    volatile long remaining;
    volatile long fired;
    const char *file;
    int32_t line;
    /* The n of the last zembrix_fail_after: read by a refusal's note on
     * any thread, so written and read there as one word. */
    volatile long armed;
    volatile long sweeping; /* one sweep at a time */
    volatile long running;  /* past the sweep's first check, until its end */
    /* The rest is held by `lock`: the collecting procedures run on any
     * thread (a release refused elsewhere reaches the warn procedure
     * outside the library's lock, even after the check that set it). */
    zembrix_fork_lock lock;
    WarnProc warn; /* named by zembrix_fail_report_to; NULL: the default */
    LogProc log;
    /* A check's texts, collected while `collecting`: each a channel byte
     * ('w' warn, 'l' log) then the text and its NUL. From the C library's
     * allocator (parenthesised names: replace.h, if included, must not
     * route them), never from Zembrix, which is locked then. */
    int collecting;
    char *texts;
    size_t used, capacity;
    int cut; /* the C library refused room: texts lost */
    /* The check's report read into sites (under `lock` while collecting);
     * every run's sites, and the suppressions (the sweeping thread's). */
    zembrix_collect collect;
    zembrix_sites sites;
    int suppressions_read;
    int suppressions_state; /* 0: none named; 1: loaded; -1: unusable */
    zembrix_sites_suppressions suppressions;
    char suppressions_error[1024];
    /* Every release refused while a sweep ran (under `lock`). */
    zembrix_sites_refused refused;
    zembrix_sites_claim report; /* the report file, rewritten after each sweep */
    /* In an isolated run's child: its end of the pipe to the sweep, plus
     * one (0: not a child), and the lock its writes take, held across
     * every fork too: a body's own child tells of its refusals. */
    int child_pipe;
    zembrix_fork_lock pipe_lock;
    /* The runs that crashed: in the last sweep, and every one so far for
     * the report file (the sweeping thread's). */
    long crashes;
    zembrix_sites_crash *crashed;
    size_t crashed_count, crashed_capacity;
} zembrix_faults_;

/* Tells the sweep of the failure as it happens: the run may not live to
 * say it later (zembrix/detail/faults/isolated.h). */
static void zembrix_faults_child_fired_(void);

/* Held across every fork too, inside the library's lock and outside the
 * tally's: so the collectors' handlers go in first, and all of them at
 * load (zembrix/detail/fork_lock.h). */
ZEMBRIX_FORK_LOCK_HANDLERS(static, zembrix_faults_own, zembrix_faults_.lock)
/* The pipe's: taken under the library's lock, and around writes only. */
ZEMBRIX_FORK_LOCK_HANDLERS(static, zembrix_faults_pipe, zembrix_faults_.pipe_lock)
static void zembrix_faults_watch_forks_(void) {
    zembrix_collect_watch_forks();
    zembrix_faults_pipe_watch_forks();
    zembrix_faults_own_watch_forks();
}
ZEMBRIX_FORK_LOCK_AT_LOAD(zembrix_faults, zembrix_faults_watch_forks_)

static void zembrix_faults_lock_(void) {
    zembrix_faults_watch_forks_();
    zembrix_fork_lock_take(&zembrix_faults_.lock);
}
static void zembrix_faults_unlock_(void) { zembrix_fork_lock_give(&zembrix_faults_.lock); }

int zembrix_fail_due(const char *file, int32_t line) {
    if (zembrix_sync_load_long(&zembrix_faults_.remaining) <= 0) return 0;
    if (zembrix_sync_add_long(&zembrix_faults_.remaining, -1) != 1) return 0;
    zembrix_faults_.file = file;
    zembrix_faults_.line = line;
    zembrix_sync_store_long(&zembrix_faults_.fired, 1);
    if (zembrix_faults_.child_pipe) zembrix_faults_child_fired_();
    return 1;
}

void zembrix_fail_after(long n) {
    zembrix_sync_store_long(&zembrix_faults_.remaining, 0);
    zembrix_faults_.file = (const char *)0;
    zembrix_faults_.line = 0;
    /* Read by refusals heard on other threads (zembrix_faults_note_refusal_). */
    zembrix_sync_store_long(&zembrix_faults_.armed, n);
    zembrix_sync_store_long(&zembrix_faults_.fired, 0);
    zembrix_sync_store_long(&zembrix_faults_.remaining, n > 0 ? n : 0);
}

void zembrix_fail_off(void) { zembrix_sync_store_long(&zembrix_faults_.remaining, 0); }

int zembrix_fail_fired_(void) { return zembrix_sync_load_long(&zembrix_faults_.fired) != 0; }

int zembrix_fail_sweeping_(void) { return zembrix_sync_load_long(&zembrix_faults_.running) != 0; }

void zembrix_fail_report_to(WarnProc warn, LogProc log) {
    zembrix_faults_lock_();
    zembrix_faults_.warn = warn;
    zembrix_faults_.log = log;
    zembrix_faults_unlock_();
}

void zembrix_fail_named_(WarnProc *warn, LogProc *log) {
    zembrix_faults_lock_();
    *warn = zembrix_faults_.warn;
    *log = zembrix_faults_.log;
    zembrix_faults_unlock_();
}

static void zembrix_faults_warn_(const char *text) {
    WarnProc warn;
    zembrix_faults_lock_();
    warn = zembrix_faults_.warn;
    zembrix_faults_unlock_();
    if (warn)
        warn(text);
    else
        fputs(text, stderr);
}
static void zembrix_faults_channel_(const char *text) {
    LogProc log;
    zembrix_faults_lock_();
    log = zembrix_faults_.log;
    zembrix_faults_unlock_();
    if (log)
        log(text);
    else
        zembrix_faults_warn_(text);
}

/* The library's texts of a refused release: never part of a report. */
static int zembrix_faults_refusal_(const char *text) { return zembrix_protocol_refusal_kind(text) >= 0; }

/* A refusal heard while a sweep runs goes into the sweep's report, under
 * the run it came in. `lock` not held. */
static void zembrix_faults_note_refusal_(const char *text) {
    char context[64];
    if (!zembrix_faults_refusal_(text) || zembrix_sync_load_long(&zembrix_faults_.sweeping) == 0) return;
    zembrix_faults_lock_();
    snprintf(context, sizeof context, "fault sweep, run %ld", (long)zembrix_sync_load_long(&zembrix_faults_.armed));
    (void)zembrix_sites_refused_add(&zembrix_faults_.refused, text, context, (const char *)0);
    zembrix_faults_unlock_();
}

/* The warn procedure between checks: what the body's releases are refused
 * through. Passed on at once, as the named procedure would have heard it. */
static void zembrix_faults_heard_(const char *text) {
    zembrix_faults_note_refusal_(text);
    zembrix_faults_warn_(text);
}

/* The procedures set in the library while a check runs. A refusal, and
 * anything that arrives when no check collects, goes on at once to the
 * named procedures, on the thread that sent it. */
static void zembrix_faults_keep_(char channel, const char *text) {
    const size_t length = strlen(text) + 2;
    zembrix_faults_lock_();
    int kind;
    if (!zembrix_faults_.collecting || (channel == 'w' && zembrix_faults_refusal_(text))) {
        zembrix_faults_unlock_();
        if (channel == 'w') zembrix_faults_note_refusal_(text);
        if (channel == 'w')
            zembrix_faults_warn_(text);
        else
            zembrix_faults_channel_(text);
        return;
    }
    /* Lines past the first few live on only in their sites. */
    kind = zembrix_collect_text(&zembrix_faults_.collect, text);
    if ((kind == ZEMBRIX_COLLECT_DETAIL || kind == ZEMBRIX_COLLECT_NOTE) && !zembrix_faults_.collect.keeping) {
        zembrix_faults_unlock_();
        return;
    }
    if (!zembrix_faults_.cut && zembrix_faults_.capacity - zembrix_faults_.used < length) {
        size_t capacity = zembrix_faults_.capacity ? zembrix_faults_.capacity : 4096;
        char *grown;
        while (capacity - zembrix_faults_.used < length) capacity *= 2;
        grown = (char *)(realloc)(zembrix_faults_.texts, capacity);
        if (grown) {
            zembrix_faults_.texts = grown;
            zembrix_faults_.capacity = capacity;
        } else {
            zembrix_faults_.cut = 1;
        }
    }
    if (!zembrix_faults_.cut) {
        zembrix_faults_.texts[zembrix_faults_.used] = channel;
        memcpy(zembrix_faults_.texts + zembrix_faults_.used + 1, text, length - 1);
        zembrix_faults_.used += length;
    }
    zembrix_faults_unlock_();
}
static void zembrix_faults_keep_warn_(const char *text) { zembrix_faults_keep_('w', text); }
static void zembrix_faults_keep_log_(const char *text) { zembrix_faults_keep_('l', text); }

/* What a check found besides its texts: the blocks no pattern suppressed,
 * and the lines that follow the report (how many detail lines were folded,
 * the summary by site, the suppressed sites), from the C library's heap. */
struct zembrix_faults_found_ {
    unsigned long long failing;
    char *after;
};

static void zembrix_faults_append_(char **text, const char *more) {
    const size_t had = *text ? strlen(*text) : 0, length = strlen(more);
    char *grown = (char *)(realloc)(*text, had + length + 1);
    if (!grown) return;
    memcpy(grown + had, more, length + 1);
    *text = grown;
}

/* Under the lock, the check over: what `found` tells. */
static void zembrix_faults_found_(int leaked, struct zembrix_faults_found_ *found) {
    zembrix_collect *c = &zembrix_faults_.collect;
    zembrix_sites_suppressions *s = zembrix_faults_.suppressions_state == 1 ? &zembrix_faults_.suppressions : 0;
    size_t length;
    found->failing = 0;
    found->after = (char *)0;
    zembrix_collect_end(c, leaked);
    if (leaked <= 0) return;
    found->failing = zembrix_collect_unsuppressed(c, s);
    if (c->lines_folded > 0) {
        char note[120];
        char *summary;
        snprintf(note, sizeof note, "(%lu more detail line%s folded into their sites)\n", c->lines_folded,
                 c->lines_folded == 1 ? "" : "s");
        zembrix_faults_append_(&found->after, note);
        summary = zembrix_collect_summary(c);
        if (summary) zembrix_faults_append_(&found->after, summary);
        (free)(summary);
    }
    length = zembrix_collect_suppressed(c, (char *)0, 0);
    if (length > 0) {
        char *lines = (char *)(malloc)(length + 1);
        if (lines) {
            zembrix_collect_suppressed(c, lines, length + 1);
            zembrix_faults_append_(&found->after, "Suppressed:\n");
            zembrix_faults_append_(&found->after, lines);
        }
        (free)(lines);
    }
}

/* A check whose texts reach the procedures that collect them (`log`: the
 * named log procedure, NULL when none is named); gives back its count. */
typedef int (*zembrix_faults_check_)(void *arg, LogProc log);

/* The check of this process's blocks. */
static int zembrix_faults_check_here_(void *arg, LogProc log) {
    (void)arg;
    SetZembrixWarnProc(zembrix_faults_keep_warn_);
    SetZembrixLogProc(log ? zembrix_faults_keep_log_ : (LogProc)0);
    return ZembrixCheckAndFree();
}

/* Runs the check with its report collected (its records under `context`),
 * then sets the named procedures again. Gives back the check's count;
 * *texts (the caller's to release), *used and *cut describe what was
 * collected, *found the rest. */
static int zembrix_faults_collect_(const char *context, char **texts, size_t *used, int *cut,
                                   struct zembrix_faults_found_ *found, zembrix_faults_check_ check, void *arg) {
    int leaked;
    LogProc log;
    zembrix_faults_lock_();
    zembrix_faults_.texts = (char *)0;
    zembrix_faults_.used = zembrix_faults_.capacity = 0;
    zembrix_faults_.cut = 0;
    zembrix_collect_begin(&zembrix_faults_.collect, &zembrix_faults_.sites, context, (const char *)0);
    zembrix_faults_.collecting = 1;
    log = zembrix_faults_.log;
    zembrix_faults_unlock_();
    leaked = check(arg, log);
    zembrix_faults_lock_();
    zembrix_faults_.collecting = 0;
    zembrix_faults_found_(leaked, found);
    zembrix_collect_finish(&zembrix_faults_.collect);
    *texts = zembrix_faults_.texts;
    *used = zembrix_faults_.used;
    *cut = zembrix_faults_.cut;
    zembrix_faults_.texts = (char *)0;
    zembrix_faults_.used = zembrix_faults_.capacity = 0;
    log = zembrix_faults_.log;
    zembrix_faults_unlock_();
    /* The named procedure hears every warning through zembrix_faults_heard_,
     * which keeps the body's refusals for the report. */
    SetZembrixWarnProc(zembrix_faults_heard_);
    SetZembrixLogProc(log);
    return leaked;
}

/* Hands on a heading, the texts a check collected and what follows them,
 * and releases them. */
static void zembrix_faults_pass_on_(const char *heading, char *texts, size_t used, int cut,
                                    struct zembrix_faults_found_ *found) {
    size_t at;
    zembrix_faults_channel_(heading);
    for (at = 0; at < used; at += strlen(texts + at + 1) + 2) {
        if (texts[at] == 'l')
            zembrix_faults_channel_(texts + at + 1);
        else
            zembrix_faults_warn_(texts + at + 1);
    }
    if (cut) zembrix_faults_channel_(ZEMBRIX_PROTOCOL_CUT_NOTE);
    if (found->after) zembrix_faults_channel_(found->after);
    (free)(found->after);
    found->after = (char *)0;
    (free)(texts);
}

/* Reads the suppression file, once for the process: 0, or -3 with the
 * error said to the named warn procedure (every time it is asked). */
static int zembrix_faults_suppressions_(void) {
    if (!zembrix_faults_.suppressions_read) {
        zembrix_faults_.suppressions_read = 1;
        zembrix_faults_.suppressions_state =
            zembrix_collect_suppressions(&zembrix_faults_.suppressions, zembrix_faults_.suppressions_error,
                                         sizeof zembrix_faults_.suppressions_error);
        if (zembrix_faults_.suppressions_state == 1) zembrix_tally_judge_at_exit();
    }
    if (zembrix_faults_.suppressions_state < 0) {
        char text[1200];
        snprintf(text, sizeof text, "Zembrix: fault sweep not run (it gave back -3): %s\n",
                 zembrix_faults_.suppressions_error);
        zembrix_faults_warn_(text);
        return -3;
    }
    return 0;
}

static int zembrix_faults_write_report_(int result) {
    const char *dir = zembrix_collect_report_dir();
    const int suppressing = zembrix_faults_.suppressions_state == 1;
    zembrix_sites_info info = zembrix_collect_info("sweep", suppressing ? &zembrix_faults_.suppressions : 0, 0);
    char error[1024];
    int written;
    if (!dir) return result;
    info.claim = &zembrix_faults_.report;
    /* Every pattern's blocks over every sweep so far. */
    if (suppressing) (void)zembrix_sites_suppress(&zembrix_faults_.sites, &zembrix_faults_.suppressions);
    /* No check runs now: the sites are this thread's to read; a refusal on
     * another thread may still come, so the refusals are read under `lock`. */
    zembrix_faults_lock_();
    info.refusals = (unsigned long)zembrix_faults_.refused.count;
    info.refused = &zembrix_faults_.refused;
    info.crashes = zembrix_faults_.crashed;
    info.crashes_count = zembrix_faults_.crashed_count;
    written = zembrix_sites_write_report_dir(dir, &zembrix_faults_.sites, &info, error, sizeof error);
    zembrix_faults_unlock_();
    if (written != 0) {
        char text[1200];
        snprintf(text, sizeof text, "Zembrix: the fault sweep's report could not be written (it gave back -4): %s\n",
                 error);
        zembrix_faults_warn_(text);
        return -4;
    }
    return result;
}

int zembrix_fail_sweep_done_(int result) {
    zembrix_sync_store_long(&zembrix_faults_.running, 0);
    return zembrix_faults_write_report_(result);
}

int zembrix_fail_sweep_claim_(void) {
    if (zembrix_sync_exchange_long(&zembrix_faults_.sweeping, 1) == 0) return 0;
    zembrix_faults_warn_(
        "Zembrix: a fault sweep was started while another was running (one sweep at a time): "
        "it gave back -2 and ran nothing\n");
    return -2;
}

void zembrix_fail_sweep_unclaim_(void) {
    zembrix_sync_store_long(&zembrix_faults_.running, 0);
    zembrix_sync_store_long(&zembrix_faults_.sweeping, 0);
}

/* The check before the first run. Blocks it finds were the host's before
 * the sweep began (a test fixture's, say); the check has just released them
 * under the host's feet, which the host must hear before anything else. */
static int zembrix_faults_first_check_(void) {
    char *texts;
    size_t used;
    int cut, found;
    struct zembrix_faults_found_ more;
    zembrix_fail_off();
    if (zembrix_faults_suppressions_() != 0) return -3;
    zembrix_faults_.crashes = 0;
    found = zembrix_faults_collect_("before a fault sweep", &texts, &used, &cut, &more, zembrix_faults_check_here_,
                                    (void *)0);
    if (found > 0) {
        char heading[600];
        snprintf(heading, sizeof heading,
                 "Zembrix: fault sweep not run: %d block%s still allocated before the sweep (now released)\n"
                 "Its first check has released %s, so whatever still points at %s dangles. Allocate what the "
                 "body uses inside the body (a test fixture's SetUp runs before the sweep).\n",
                 found, found == 1 ? " was" : "s were", found == 1 ? "it" : "them", found == 1 ? "it" : "them");
        zembrix_faults_pass_on_(heading, texts, used, cut, &more);
        return zembrix_fail_sweep_done_(-2);
    }
    (free)(more.after);
    (free)(texts);
    return 0;
}

int zembrix_fail_sweep_start_(void) {
    const int started = zembrix_faults_first_check_();
    /* From here the runs are under way: what a hooked library allocates in
     * sweep-only mode goes through Zembrix. */
    if (started == 0) zembrix_sync_store_long(&zembrix_faults_.running, 1);
    return started;
}

/* "allocation N failed at PLACE" (the place only where one is known), of
 * the failure the countdown last made. */
static void zembrix_faults_failed_at_(char *out, size_t size) {
    zembrix_stack stack;
    if (zembrix_faults_.file && zembrix_faults_.line == 0 &&
        zembrix_stack_read(zembrix_faults_.file, strlen(zembrix_faults_.file), &stack)) {
        /* A hook's stacked place: the program's frame and the library's. */
        char place[700];
        (void)zembrix_stack_summary(&stack, place, sizeof place);
        snprintf(out, size, "allocation %ld failed at %s", zembrix_faults_.armed, place);
    } else if (zembrix_faults_.file) {
        snprintf(out, size, "allocation %ld failed at %.700s, line %ld", zembrix_faults_.armed, zembrix_faults_.file,
                 (long)zembrix_faults_.line);
    } else {
        snprintf(out, size, "allocation %ld failed", zembrix_faults_.armed);
    }
}

/* After run `run`: its check (`check`), its texts handed on, what
 * happened. */
static int zembrix_faults_settle_with_(long run, zembrix_faults_check_ check, void *arg) {
    char what[900], failed[850], context[64];
    char *texts;
    size_t used;
    int cut, leaked;
    struct zembrix_faults_found_ found;
    const int fired = zembrix_fail_fired_();
    zembrix_fail_off();
    if (!fired) {
        snprintf(what, sizeof what, "fault sweep, run %ld (no allocation failed)", run);
    } else {
        zembrix_faults_failed_at_(failed, sizeof failed);
        snprintf(what, sizeof what, "fault sweep, run %ld (%s)", run, failed);
    }
    snprintf(context, sizeof context, "fault sweep, run %ld", run);
    leaked = zembrix_faults_collect_(context, &texts, &used, &cut, &found, check, arg);
    if (leaked > 0) {
        char heading[1024];
        int n =
            snprintf(heading, sizeof heading, "Zembrix: %s: %d block%s still allocated after the run (now released)\n",
                     what, leaked, leaked == 1 ? " was" : "s were");
        if (n < 0 || (size_t)n >= sizeof heading) heading[sizeof heading - 2] = '\n';
        zembrix_faults_pass_on_(heading, texts, used, cut, &found);
    } else {
        (free)(found.after);
        (free)(texts);
    }
    /* A run whose every leak is suppressed is no leaking run. */
    return (found.failing > 0 ? ZEMBRIX_FAIL_RUN_LEAKED : 0) | (fired ? 0 : ZEMBRIX_FAIL_RUN_FINISHED);
}

int zembrix_fail_sweep_settle_(long run) {
    return zembrix_faults_settle_with_(run, zembrix_faults_check_here_, (void *)0);
}

void zembrix_fail_sweep_unreached_(void) {
    zembrix_faults_warn_(
        "Zembrix: fault sweep: no allocation of the body reached the countdown (run 1 ended with none refused), "
        "so no failure path was tried; it gave back -2. The countdown sees the XZ_MALLOC, XZ_CALLOC, XZ_REALLOC "
        "and XZ_STRDUP of files that include zembrix/faults.h or are compiled with ZEMBRIX_FAIL_GATED defined, "
        "and zembrix/new.h's C++ forms\n");
}

void zembrix_fail_sweep_spent_(int max_runs) {
    char text[200];
    snprintf(text, sizeof text,
             "Zembrix: the fault sweep stopped after %d runs, each with a failed allocation: "
             "the body makes more allocations than that\n",
             max_runs);
    zembrix_faults_warn_(text);
}

/* The sweep in this process, its place taken. */
static int zembrix_faults_sweep_here_(void (*body)(void *ctx), void *ctx, int max_runs) {
    int leaking = 0, started;
    long run;
    started = zembrix_fail_sweep_start_();
    if (started != 0) return started;
    for (run = 1; run <= max_runs; ++run) {
        int outcome;
        zembrix_fail_after(run);
        body(ctx);
        outcome = zembrix_fail_sweep_settle_(run);
        if (outcome & ZEMBRIX_FAIL_RUN_LEAKED) ++leaking;
        if (outcome & ZEMBRIX_FAIL_RUN_FINISHED) {
            if (run == 1) {
                zembrix_fail_sweep_unreached_();
                leaking = -2;
            }
            return zembrix_fail_sweep_done_(leaking);
        }
    }
    zembrix_fail_sweep_spent_(max_runs);
    return zembrix_fail_sweep_done_(-1);
}

int zembrix_fail_sweep(void (*body)(void *ctx), void *ctx, int max_runs) {
    int leaking;
    if (zembrix_fail_sweep_claim_() != 0) return -2;
    leaking = zembrix_faults_sweep_here_(body, ctx, max_runs);
    zembrix_fail_sweep_unclaim_();
    return leaking;
}

int zembrix_fail_sweep_crashes(void) { return (int)zembrix_faults_.crashes; }

int zembrix_fail_sweep_pipe_(void) { return zembrix_faults_.child_pipe - 1; }

#include <zembrix/detail/faults/isolated.h>

int zembrix_fail_sweep_isolated(void (*body)(void *ctx), void *ctx, int max_runs) {
    int leaking;
    if (zembrix_fail_sweep_claim_() != 0) return -2;
    leaking = zembrix_fail_sweep_isolated_claimed_(body, ctx, max_runs);
    zembrix_fail_sweep_unclaim_();
    return leaking;
}

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* ZEMBRIX_FAULTS_IMPLEMENTATION */
