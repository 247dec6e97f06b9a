// What the lock must still do after the floods, and the memory it may hold.
#include "final_checks.h"

#include <cstdio>

#include "eli_codec.h"

namespace flood {

using namespace std::chrono_literals;

double reassemblyBoundMiB() {
    return (static_cast<double>(support::kReassemblyBudget) + support::kEliHeaderSize +
            support::kMaxPadding) /
           kMiB;
}

bool finalChecks(Session& s, double rssBefore) {
    bool good = true;
    if (!s.lockRuns()) {
        s.fail("the lock does not run any more");
        return false;
    }
    // A status request from the peer PD is answered with a status message.
    const uint64_t answers = s.peer.size();
    s.sendStatusRequest();
    if (!s.peer.waitForCount(answers + 1, 10s)) {
        good = false;
        s.fail("no answer to a status request");
    } else {
        std::printf("  status request answered\n");
    }
    // A key is answered: the reset key shows "----".
    const uint64_t shown = s.panel.size();
    s.sendKey(Bytes{'r'});
    if (!s.panel.waitForCount(shown + 1, 15s) || s.panel.lastText() != "----") {
        good = false;
        s.fail("no \"----\" in answer to the reset key (last text \"" + s.panel.lastText() + "\")");
    } else {
        std::printf("  reset key answered with \"----\"\n");
    }
    const double rss = s.residentMiB();
    const double bound = rssBefore + reassemblyBoundMiB() + s.options.slackMiB;
    std::printf("  RSS before %.1f MiB, after %.1f MiB, peak %.1f MiB; bound %.1f MiB\n", rssBefore,
                rss, s.peakMiB(), bound);
    if (rss > bound || s.peakMiB() > bound) {
        good = false;
        s.fail("resident memory above its bound");
    }
    if (s.console().sanitizerReport) {
        good = false;
        s.fail("a sanitizer report on the lock's console");
    }
    return good;
}

}  // namespace flood
