// The pacing of channel 2's one reader, the ELI receive thread: when it
// works on, when it lets a thread of its own priority run, when it gives way
// to the lock's lower threads, and when it rests for the processes outside
// the lock. The decisions are pure functions of the time and of whether
// lower work waits, kept in the reader's account, so they can be tested
// through the clock; posix_apos_rx_pacing__Receive measures the time, looks
// for waiting work and carries them out. Why these steps, and what the
// target gets: posix_apos_rx_pacing.cpp.
//
// Use of the decisions, around each datagram taken without waiting:
//   if (posix_apos_rx_pacing__Due(&account, now)) {
//       step = posix_apos_rx_pacing__Decide(&account, now, lowerWorkWaiting());
//       ...carry it out; after a give-way or a rest:
//       posix_apos_rx_pacing__Off(&account, now); ...; posix_apos_rx_pacing__On(&account, later);
//   }
// and Off before blocking on an empty queue, On when back.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Work between two looks for waiting work (50 us).
constexpr int64_t POSIX_APOS_RX_BUDGET_NS = 50000;
// The longest a give-way lasts when the lower work does not say it is done.
constexpr int64_t POSIX_APOS_RX_GIVE_WAY_NS = 200000;
// The shortest rest for the processes outside the lock (500 us), and how
// much work one unit of time off the processor allows: 7, so that the reader
// takes at most 7/8 of the processor over any stretch of its work.
constexpr int64_t POSIX_APOS_RX_REST_NS = 500000;
constexpr int64_t POSIX_APOS_RX_WORK_PER_REST = 7;

enum class posix_apos_rx_pacing_Step {
    Yield,     // let a ready thread of the reader's own priority run first
    Give_Way,  // block until the lower work that waits is done (at most the give-way time)
    Rest,      // sleep restNs: the processes outside the lock get the processor
};

// The reader's account: its work owed and its times on and off the processor.
struct posix_apos_rx_pacing_Account {
    int64_t restNs = POSIX_APOS_RX_REST_NS;  // the rest the reader takes; see restFor
    bool started = false;
    bool on = true;       // on the processor (false between Off and On)
    int64_t since = 0;    // of the last Off or On, or of the last decision
    int64_t checked = 0;  // of the last look for waiting work
    int64_t owed = 0;     // work not yet balanced by time off the processor, ns
};

// The rest to take where sleeps last at least `clockResolutionNs` (one
// system clock tick on the target, 1 ns with high-resolution timers): never
// less than POSIX_APOS_RX_REST_NS, and never less than one tick, so that a
// rest the system lengthens to a tick is still balanced by 7 times its work.
int64_t posix_apos_rx_pacing__Rest_For(int64_t clockResolutionNs);

// True when the reader, on the processor at `nowNs`, has worked a budget
// since it last looked: it should look for waiting work and Decide. The
// first call of an account starts it and is never due.
bool posix_apos_rx_pacing__Due(posix_apos_rx_pacing_Account* account, int64_t nowNs);

// What the reader does next at `nowNs`: Rest once its work owed reaches 7
// rests (counted from the last time it was off the processor, balanced by
// every time off since); otherwise Give_Way when lower work waits; otherwise
// Yield. A Give_Way or a Rest is to be bracketed by Off and On.
posix_apos_rx_pacing_Step posix_apos_rx_pacing__Decide(posix_apos_rx_pacing_Account* account,
                                                       int64_t nowNs, bool lowerWorkWaiting);

// The reader leaves the processor at `nowNs` (blocks in a receive, gives way,
// rests) and is back at `nowNs` of On: its work until Off is owed, its time
// off balances 7 times as much, and the next look is a budget after On.
void posix_apos_rx_pacing__Off(posix_apos_rx_pacing_Account* account, int64_t nowNs);
void posix_apos_rx_pacing__On(posix_apos_rx_pacing_Account* account, int64_t nowNs);

// Carrying out the decisions, for channel 2's one reader.
//
// Lower work of the lock that the reader gives way to: a check that says,
// without waiting, whether such work waits (a key datagram, a key being
// handled). Registered on the start-up thread after
// posix_apos_binding__Initialise and before the reader exists; at most 4.
// The thread that does the work calls posix_apos_rx_pacing__Lower_Work_Done
// after each piece of it, which ends the reader's give-way at once (from any
// thread, at any time; nothing when the reader is not giving way).
typedef bool (*posix_apos_rx_pacing_Lower_Work_Check)();
void posix_apos_rx_pacing__Give_Way_To(posix_apos_rx_pacing_Lower_Work_Check check);
void posix_apos_rx_pacing__Lower_Work_Done();

// The give-way's semaphore and the rest for the clock's resolution; once, by
// posix_apos_binding__Initialise, before the reader exists.
void posix_apos_rx_pacing__Initialise();

// Receives one datagram on `sock` within the reader's pacing: paces first
// (with the datagram in hand) when it was waiting. Its sender goes to
// *source as recvfrom gives it. errno is that of the receive; a datagram of
// 0 bytes leaves it at 0. The one reader only.
ssize_t posix_apos_rx_pacing__Receive(int sock, void* buffer, size_t room, sockaddr_in* source);
