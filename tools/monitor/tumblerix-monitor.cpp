// A monitoring endpoint for pdTumblerix: listens where the lock sends its
// monitoring lines (127.0.0.1:60421) and prints each datagram on standard
// output as one line marked by its kind, or as one JSON object (--json).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor_line.h"
#include "tool_options.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

// The handler does nothing but set this flag. main's loop tests it before each receive, so SIGINT
// or SIGTERM leads to an orderly return of kExitOk; volatile makes the loop read it afresh each
// time.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

using support::kExitFailed;
using support::kExitOk;
// One day. The limit also keeps the conversion to milliseconds below small, at most 86,400,000.
constexpr double kMaxWaitSeconds = 86400;

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: tumblerix-monitor [--listen PORT] [--wait SECONDS] [--json]\n"
        "       tumblerix-monitor --help | --version\n"
        "Prints every monitoring line received on 127.0.0.1:PORT on standard output,\n"
        "one line a datagram, marked [state], [container], [module] or [other]; runs\n"
        "until interrupted or SECONDS pass. The \"listening on\" banner goes to\n"
        "standard error.\n"
        "  --listen PORT     receive on 127.0.0.1:PORT (60421; 0 lets the system choose)\n"
        "  --wait SECONDS    exit after SECONDS (0 to %g)\n"
        "  --json            print each line as one JSON object with every field:\n"
        "                    {\"kind\":\"state\",\"instance\":...,\"state\":...}, or for\n"
        "                    \"container\" and \"module\" lines the tag (or pd), level,\n"
        "                    seconds, nanoseconds, text and newline; \"other\": the text\n"
        "Exit status: 0 done; 1 cannot listen (the port is taken); 2 a bad command line.\n",
        kMaxWaitSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    long port = support::kMonitoringPort;
    // Negative stands for no --wait: the loop then ignores the deadline. A --wait of 0 is a real
    // limit, already reached at the first test, so nothing is received.
    double waitSeconds = -1;
    bool json = false;
    const std::vector<support::Option> options = {
        {"json", false,
         [&](const std::string&, std::string&) {
             json = true;
             return true;
         }},
        {"listen", true,
         [&](const std::string& value, std::string& error) {
             auto n = support::parseWholeNumber(value, "--listen", 0, 65535, "(a UDP port)", error);
             port = n ? static_cast<long>(*n) : port;
             return n.has_value();
         }},
        {"wait", true,
         [&](const std::string& value, std::string& error) {
             auto seconds = support::parseSeconds(value, "--wait", kMaxWaitSeconds, error);
             waitSeconds = seconds ? *seconds : waitSeconds;
             return seconds.has_value();
         }},
    };
    if (auto status = support::handleCommandLine("tumblerix-monitor", argc, argv, options, usage)) {
        return *status;
    }
    // The braces zero the structure, so no signal mask and no flags such as SA_RESTART are set.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The cast loses nothing: port is the default or was checked to lie in 0 to 65535.
    support::UdpEndpoint socket(static_cast<uint16_t>(port));
    if (!socket.ok()) {
        std::fprintf(stderr, "tumblerix-monitor: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return kExitFailed;
    }
    // The banner is no data: standard output holds only the lines received.
    std::fprintf(stderr, "monitor: listening on 127.0.0.1:%u\n", socket.port());

    using Clock = std::chrono::steady_clock;
    // Fractions below a millisecond are cut, so 1.5 becomes 1500. Without --wait this lies one
    // second in the past, which is harmless because the loop reads it only when waitSeconds is not
    // negative.
    auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(waitSeconds * 1000));
    support::Bytes datagram;
    while (!stopRequested) {
        // No wait is longer than a second, so a stop flag set just before a receive begins is
        // still noticed soon.
        int slice = 1000;
        if (waitSeconds >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            // The last slice shrinks to what is left: 2500 ms without traffic are waited as 1000,
            // 1000 and about 500.
            slice = static_cast<int>(left.count() < 1000 ? left.count() : 1000);
        }
        if (socket.receive(datagram, std::chrono::milliseconds(slice))) {
            // Built from the datagram's length, not as a C string, so a zero byte inside does not
            // cut the text short.
            auto record = monitor::parse(std::string(datagram.begin(), datagram.end()));
            std::string line = json ? monitor::toJson(record) : monitor::describe(record);
            std::printf("%s\n", line.c_str());
            // Output to a pipe or file is buffered in blocks; without the flush a reader would get
            // lines late and in batches.
            std::fflush(stdout);
        }
    }
    return kExitOk;
}
