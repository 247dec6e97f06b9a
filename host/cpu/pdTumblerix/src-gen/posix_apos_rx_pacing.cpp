// The pacing of channel 2's reader: its decisions, and the carrying out of
// them.
#include "posix_apos_rx_pacing.h"

#include <errno.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>

namespace {

using Account = posix_apos_rx_pacing_Account;

void start(Account* account, int64_t nowNs) {
    account->started = true;
    account->on = true;
    account->since = nowNs;
    account->checked = nowNs;
    account->owed = 0;
}

// The work since the last accounting is owed from here on.
void owe(Account* account, int64_t nowNs) {
    if (nowNs > account->since) {
        account->owed += nowNs - account->since;
    }
    account->since = nowNs;
}

}  // namespace

int64_t posix_apos_rx_pacing__Rest_For(int64_t clockResolutionNs) {
    return clockResolutionNs > POSIX_APOS_RX_REST_NS ? clockResolutionNs : POSIX_APOS_RX_REST_NS;
}

bool posix_apos_rx_pacing__Due(Account* account, int64_t nowNs) {
    if (!account->started) {
        start(account, nowNs);
        return false;
    }
    return nowNs - account->checked >= POSIX_APOS_RX_BUDGET_NS;
}

posix_apos_rx_pacing_Step posix_apos_rx_pacing__Decide(Account* account, int64_t nowNs,
                                                       bool lowerWorkWaiting) {
    if (!account->started) {
        start(account, nowNs);
    }
    owe(account, nowNs);
    account->checked = nowNs;
    if (account->owed >= POSIX_APOS_RX_WORK_PER_REST * account->restNs) {
        return posix_apos_rx_pacing_Step::Rest;
    }
    return lowerWorkWaiting ? posix_apos_rx_pacing_Step::Give_Way
                            : posix_apos_rx_pacing_Step::Yield;
}

void posix_apos_rx_pacing__Off(Account* account, int64_t nowNs) {
    if (!account->started) {
        start(account, nowNs);
    }
    if (account->on) {
        owe(account, nowNs);
        account->on = false;
    }
}

void posix_apos_rx_pacing__On(Account* account, int64_t nowNs) {
    if (!account->started) {
        start(account, nowNs);
        return;
    }
    if (account->on) {
        return;
    }
    const int64_t off = nowNs > account->since ? nowNs - account->since : 0;
    const int64_t balanced = off * POSIX_APOS_RX_WORK_PER_REST;
    account->owed = balanced >= account->owed ? 0 : account->owed - balanced;
    account->on = true;
    account->since = nowNs;
    account->checked = nowNs;
}

// ---------------------------------------------------------------------------
// Carrying out the decisions

namespace {

// Pacing of channel 2, the one port that anyone on the host can flood.
//
// Its reader, the ELI receive thread, runs under SCHED_FIFO at the priority
// of the module thread and the timer event handler, above the panel key
// listener (the platform's default priority, the lowest) and above every
// process outside the lock. On the target's scheduler (one processor, no
// throttling) a SCHED_FIFO thread keeps the processor until it blocks: a
// thread of equal priority gets it only when the running one blocks or
// yields, a lower one only when every thread above it is blocked. While
// datagrams keep coming the reader never blocks, so without pacing no key
// would be answered and nothing else would run until the flood ends.
//
// Resting whenever the queue stays full would save the keys but halve the
// peer's rate even when nothing else wants the processor, and on the target,
// where a sleep lasts at least one clock tick, it would cost far more than
// half and keep each key waiting a tick. So the reader gives the processor
// away only to work that is waiting for it, and it can see that work for
// the lock's own threads:
//
// - Every POSIX_APOS_RX_BUDGET_NS (50 us) of work it looks. A thread of its
//   own priority that is ready (the module thread back from a pause, the
//   timer event handler after an expiry) runs once the reader yields: a yield
//   costs next to nothing when none is ready, and lets them run when one is.
// - Lower work that waits (a key datagram on port 9000 or a key in the
//   listener's hands; any other check registered with
//   posix_apos_rx_pacing__Give_Way_To) cannot run on a yield. The reader then
//   gives way: it blocks on a semaphore that the lower thread posts when it
//   has done that work (posix_apos_rx_pacing__Lower_Work_Done), at most
//   POSIX_APOS_RX_GIVE_WAY_NS (200 us). The key goes through the listener and
//   the module thread (which, once it runs, the reader's return cannot
//   preempt: equal priority) and the reader is back at once, a tick or no
//   tick: under a flood a key waits at most one budget longer than on an
//   idle lock, on the target as here.
// - Processes outside the lock cannot be seen. For them the reader rests
//   (a sleep of restNs, at least 500 us and at least one clock tick) once its
//   work since it was last off the processor reaches 7 rests, each time off
//   (blocked on an empty queue, giving way, resting) balancing 7 times its
//   length: over any stretch the reader takes at most 7/8 of the processor,
//   however a sender times its datagrams. Where a sleep overruns its tick by
//   up to one more, the share is at least 7/9 and at most 7/8.
//
// A peer at full rate with nothing else to run thus gets 7/8 of the
// processor at the least and all of it whenever its queue empties now and
// then; a flood takes at most 7/8 of it from the rest of the system and no
// key waits for it beyond one budget. A sender on the lock's own processor
// sends only while the reader is off the processor, which balances its debt.
// The decisions are the pure functions above, tested through the clock.

// The monotonic time; the last reading when the clock cannot be read (the
// reader's own thread alone reads it).
int64_t monotonicNs() {
    static int64_t last = 0;
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        last = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    return last;
}

// A sleep or wait that a signal cuts short is resumed, a few times at most:
// one that fails with EINTR each time must not spin the real-time reader.
constexpr int kInterruptedTries = 3;

void rest(int64_t ns) {
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (int tries = 0; nanosleep(&left, &left) != 0 && errno == EINTR && tries < kInterruptedTries;
         ++tries) {
    }
}

// The reader's account. Channel 2 has one reader, so this needs no lock.
posix_apos_rx_pacing_Account rxAccount;

// The checks of lower work the reader gives way to: registered at start-up,
// before the reader exists, and only read after.
constexpr int kMaxLowerWork = 4;
posix_apos_rx_pacing_Lower_Work_Check lowerWork[kMaxLowerWork] = {};
int lowerWorkCount = 0;
// Posted by Lower_Work_Done while the reader gives way.
sem_t lowerWorkDone;
std::atomic<bool> givingWay{false};

bool lowerWorkWaiting() {
    for (int i = 0; i < lowerWorkCount; ++i) {
        if (lowerWork[i]()) {
            return true;
        }
    }
    return false;
}

// Blocks until the lower work says it is done, at most `ns`.
void giveWay(int64_t ns) {
    while (sem_trywait(&lowerWorkDone) == 0) {
        // a post that came after an earlier give-way had ended
    }
    givingWay.store(true);
    // Work done between the look and the flag posted nothing: look again.
    if (lowerWorkWaiting()) {
        // On the monotonic clock: a step of the wall clock must not lengthen it.
        const int64_t end = monotonicNs() + ns;
        timespec until{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
        for (int tries = 0; sem_clockwait(&lowerWorkDone, CLOCK_MONOTONIC, &until) != 0 &&
                            errno == EINTR && tries < kInterruptedTries;
             ++tries) {
        }
    }
    givingWay.store(false);
}

// Looks for waiting work once a budget is used up, and carries out the
// decision.
void pace(int64_t now) {
    if (!posix_apos_rx_pacing__Due(&rxAccount, now)) {
        return;
    }
    switch (posix_apos_rx_pacing__Decide(&rxAccount, now, lowerWorkWaiting())) {
        case posix_apos_rx_pacing_Step::Yield:
            sched_yield();
            return;
        case posix_apos_rx_pacing_Step::Give_Way:
            posix_apos_rx_pacing__Off(&rxAccount, now);
            giveWay(POSIX_APOS_RX_GIVE_WAY_NS);
            break;
        case posix_apos_rx_pacing_Step::Rest:
            posix_apos_rx_pacing__Off(&rxAccount, now);
            rest(rxAccount.restNs);
            break;
    }
    posix_apos_rx_pacing__On(&rxAccount, monotonicNs());
}

}  // namespace

void posix_apos_rx_pacing__Give_Way_To(posix_apos_rx_pacing_Lower_Work_Check check) {
    if (check != nullptr && lowerWorkCount < kMaxLowerWork) {
        lowerWork[lowerWorkCount++] = check;
    }
}

void posix_apos_rx_pacing__Lower_Work_Done() {
    if (givingWay.exchange(false)) {
        sem_post(&lowerWorkDone);
    }
}

void posix_apos_rx_pacing__Initialise() {
    sem_init(&lowerWorkDone, 0, 0);
    timespec tick{};
    clock_getres(CLOCK_MONOTONIC, &tick);
    rxAccount.restNs = posix_apos_rx_pacing__Rest_For(
        static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec);
}

ssize_t posix_apos_rx_pacing__Receive(int sock, void* buffer, size_t room, sockaddr_in* source) {
    socklen_t sourceLength = sizeof *source;
    errno = 0;  // a datagram of 0 bytes sets no error of its own
    ssize_t received = recvfrom(sock, buffer, room, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(source), &sourceLength);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing waiting: the reader blocks, and whatever waits runs.
        posix_apos_rx_pacing__Off(&rxAccount, monotonicNs());
        errno = 0;
        received =
            recvfrom(sock, buffer, room, 0, reinterpret_cast<sockaddr*>(source), &sourceLength);
        const int error = errno;
        posix_apos_rx_pacing__On(&rxAccount, monotonicNs());
        errno = error;
        return received;
    }
    const int error = errno;
    pace(monotonicNs());
    errno = error;
    return received;
}
