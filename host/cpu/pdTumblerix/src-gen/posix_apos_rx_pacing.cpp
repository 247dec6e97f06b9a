// The pacing decisions of channel 2's reader.
#include "posix_apos_rx_pacing.h"

namespace {

using Round = posix_apos_rx_pacing_Round;

// Work done before this first call is not counted: the debt begins at zero and a full budget runs
// from `nowNs`.
void start(Round* round, int64_t nowNs) {
    round->started = true;
    round->on = true;
    round->since = nowNs;
    round->checked = nowNs;
    round->owed = 0;
}

// The work since the last accounting is owed from here on.
void account(Round* round, int64_t nowNs) {
    // A clock reading at or before `since` adds nothing, so `owed` cannot shrink here.
    if (nowNs > round->since) {
        round->owed += nowNs - round->since;
    }
    round->since = nowNs;
}

}  // namespace

int64_t posix_apos_rx_pacing__Rest_For(int64_t clockResolutionNs) {
    return clockResolutionNs > POSIX_APOS_RX_REST_NS ? clockResolutionNs : POSIX_APOS_RX_REST_NS;
}

bool posix_apos_rx_pacing__Due(Round* round, int64_t nowNs) {
    if (!round->started) {
        start(round, nowNs);
        return false;
    }
    return nowNs - round->checked >= POSIX_APOS_RX_BUDGET_NS;
}

posix_apos_rx_pacing_Step posix_apos_rx_pacing__Decide(Round* round, int64_t nowNs,
                                                       bool lowerWorkWaiting) {
    if (!round->started) {
        start(round, nowNs);
    }
    account(round, nowNs);
    round->checked = nowNs;
    // With restNs at 500000 the limit is 3500000 ns of owed work. It is tested before
    // lowerWorkWaiting, so a due rest wins over a give-way. The debt stays until On balances it.
    if (round->owed >= POSIX_APOS_RX_WORK_PER_REST * round->restNs) {
        return posix_apos_rx_pacing_Step::Rest;
    }
    return lowerWorkWaiting ? posix_apos_rx_pacing_Step::Give_Way
                            : posix_apos_rx_pacing_Step::Yield;
}

void posix_apos_rx_pacing__Off(Round* round, int64_t nowNs) {
    if (!round->started) {
        start(round, nowNs);
    }
    // A second Off without an On between them changes nothing; otherwise time off would be added
    // as work.
    if (round->on) {
        account(round, nowNs);
        round->on = false;
    }
}

void posix_apos_rx_pacing__On(Round* round, int64_t nowNs) {
    if (!round->started) {
        start(round, nowNs);
        return;
    }
    if (round->on) {
        return;
    }
    const int64_t off = nowNs > round->since ? nowNs - round->since : 0;
    // From 3500000 owed, 500000 ns off clears the debt, while 200000 ns off balances 1400000 and
    // leaves 2100000. Surplus time off is dropped, not saved as credit for later work.
    const int64_t balanced = off * POSIX_APOS_RX_WORK_PER_REST;
    round->owed = balanced >= round->owed ? 0 : round->owed - balanced;
    round->on = true;
    round->since = nowNs;
    round->checked = nowNs;
}
