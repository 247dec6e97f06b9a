// A fresh copy of the lock whose console is a pipe nobody reads (a paused
// terminal, a stalled serial line): no thread of the lock may wait for the
// console. It takes first 100,000 malformed datagrams, every one of which
// it refuses with a log line, far more than the pipe holds; then the two
// floods that fill a console fastest: reset keys at full rate for five
// seconds, each ringing the bell (no limit applies to it), and refusals of
// every kind mixed. After each, a status request and the reset key must be
// answered.
#pragma once

#include "flood_session.h"

namespace flood {

// Restarts the lock with its console unread, then the malformed flood and
// its checks. False, with the failure noted, when any fails.
bool malformedFloodUnread(Session& session);

// On the same lock, its console still unread (and full by now): the bell
// flood and the mixed refusals, and their checks. False, with the failure
// noted, when any fails.
bool bellAndRefusalFloodsUnread(Session& session);

}  // namespace flood
