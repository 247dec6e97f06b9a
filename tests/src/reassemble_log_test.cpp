// Where reassembly's lines go: each refusal is one container-level line on
// the console and one datagram of exactly its length on the monitoring
// channel (UDP port 60421).
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <string>
#include <vector>

#include "posix_apos_binding.h"
#include "reassemble.h"
#include "stdout_capture.h"
#include "udp_endpoint.h"

namespace {

using namespace std::chrono_literals;

bool isNumber(const std::string& s) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) {
        return false;
    }
    for (; i < s.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// "$4_GENERIC~Level1/<seconds> <nanoseconds>:<text>"
bool isContainerLine(const std::string& line, const std::string& text) {
    const std::string prefix = "$4_GENERIC~Level1/";
    const size_t space = line.find(' ');
    const size_t colon = line.find(':');
    return line.compare(0, prefix.size(), prefix) == 0 && space != std::string::npos &&
           colon != std::string::npos && space < colon &&
           isNumber(line.substr(prefix.size(), space - prefix.size())) &&
           isNumber(line.substr(space + 1, colon - space - 1)) && line.substr(colon + 1) == text;
}

TEST(ReassembleLog, RefusalGoesToMonitoringAndConsole) {
    test::UdpEndpoint monitoring(60421);
    ASSERT_TRUE(monitoring.ok());
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", 60421);

    const std::string text = "reassemble ERROR - END received before BEGIN\n";
    const unsigned char end[] = {0x21, 0x00, 0x00, 0x00, 0x01, 0x02};
    unsigned char* message = nullptr;
    uint32_t size = 0;
    test::StdoutCapture console;
    reassemble(ELI_sender{{127, 0, 0, 1}, 60001}, end, sizeof end, &message, &size);
    const std::string printed = console.stop();
    EXPECT_EQ(message, nullptr);

    const auto datagram = monitoring.receive(2000ms);
    ASSERT_TRUE(datagram);
    const std::string sent = datagram->text();
    EXPECT_TRUE(isContainerLine(sent, text)) << sent;
    EXPECT_EQ(printed, sent);
    EXPECT_FALSE(monitoring.receive(200ms)) << "one line, one datagram";
}

}  // namespace
