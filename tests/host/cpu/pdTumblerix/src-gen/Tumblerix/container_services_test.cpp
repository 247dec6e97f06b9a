// The container services of the lock module: time readings forwarded to the
// platform's clock, and the module's log texts as console and monitoring
// lines of node "cpu" in "pdTumblerix".
#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "Tumblerix_modMain_Im_container.h"
#include "component_harness.h"
#include "datagram_recorder.h"
#include "pdTumblerix_ecoaLog.h"
#include "stdout_capture.h"

using namespace std::chrono_literals;

// Every call of the domain's container-line formatter, as its caller made it
// (the test links with --wrap for its mangled name): the text and the length
// the caller passes, bytes included that the formatter would never print.
struct ContainerLine {
    std::string bytes;  // messageLen bytes from the caller's text
    int length;
    logLevel_t level;
};
std::vector<ContainerLine> containerLines;

extern "C" void __real__Z24logContainerLevelMessagePKci10logLevel_t(const char*, int, logLevel_t);
extern "C" void __wrap__Z24logContainerLevelMessagePKci10logLevel_t(const char* logMessage,
                                                                    int messageLen,
                                                                    logLevel_t logLevel) {
    containerLines.push_back(
        {std::string(logMessage, messageLen > 0 ? messageLen : 0), messageLen, logLevel});
    __real__Z24logContainerLevelMessagePKci10logLevel_t(logMessage, messageLen, logLevel);
}

namespace {

// What follows "<seconds> <sep1><nanoseconds><sep2>" at the start of `line`,
// or "?" when the line does not start with the two numbers.
std::string afterTimeStamp(const std::string& line, const std::string& format) {
    int seconds = 0, nanoseconds = 0, end = -1;
    sscanf(line.c_str(), (format + "%n").c_str(), &seconds, &nanoseconds, &end);
    return end < 0 ? "?" : line.substr(static_cast<size_t>(end));
}

ECOA__log text(const std::string& s) {
    ECOA__log log = {};
    log.current_size = static_cast<ECOA__uint32>(s.size());
    s.copy(log.data, s.size());
    return log;
}

TEST(ContainerServices, LogServicesPassTheTextAtTheirLevel) {
    support::StdoutCapture console;
    support::DatagramRecorder monitor{harness::kMonitoringPort};
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(monitor.ok());
    harness::routeMonitoring();

    using LogService = void (*)(Tumblerix_modMain_Im__context*, const ECOA__log);
    struct Case {
        LogService service;
        const char* level;
    } cases[] = {
        {Tumblerix_modMain_Im_container__log_trace, "TRACE"},
        {Tumblerix_modMain_Im_container__log_debug, "DEBUG"},
        {Tumblerix_modMain_Im_container__log_info, "INFO"},
        {Tumblerix_modMain_Im_container__log_warning, "WARNING"},
    };
    Tumblerix_modMain_Im__context context = {};
    for (const Case& c : cases) {
        std::string level = c.level;
        c.service(&context, text("abc " + level));
        std::string shown = ":0:" + level + ":cpu:pdTumblerix:abc " + level + "\n";
        ASSERT_TRUE(console.waitFor(shown, 5s)) << level;
        std::string all = console.text();
        size_t end = all.find(shown) + shown.size();
        size_t begin = all.rfind('\n', end - 2);
        begin = begin == std::string::npos ? 0 : begin + 1;
        EXPECT_EQ(afterTimeStamp(all.substr(begin, end - begin), "%d seconds, %d nanoseconds"),
                  shown);

        std::string tag = "$5_pdTumblerix~" + level + "/";
        auto sent = monitor.waitFor(tag, 5s);
        ASSERT_TRUE(sent) << level;
        std::string line = monitor.texts()[*sent];
        EXPECT_EQ(line.rfind(tag, 0), 0u) << line;
        EXPECT_EQ(afterTimeStamp(line.substr(tag.size()), "%d %d:"), "abc " + level + "\n");
    }
    EXPECT_EQ(monitor.size(), 4u) << "the console lines are not sent";
}

TEST(ContainerServices, TimesComeFromTheRealTimeClockWithMicrosecondResolution) {
    Tumblerix_modMain_Im__context context = {};
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto near = [&](ECOA__uint32 seconds) {
        return seconds + 5 >= static_cast<ECOA__uint32>(now.tv_sec) &&
               seconds <= static_cast<ECOA__uint32>(now.tv_sec) + 5;
    };

    ECOA__hr_time relative = {};
    Tumblerix_modMain_Im_container__get_relative_local_time(&context, &relative);
    EXPECT_TRUE(near(relative.seconds));
    EXPECT_LT(relative.nanoseconds, 1000000000u);
    ECOA__global_time utc = {}, absolute = {};
    EXPECT_EQ(Tumblerix_modMain_Im_container__get_UTC_time(&context, &utc), 0u);
    EXPECT_TRUE(near(utc.seconds));
    EXPECT_EQ(Tumblerix_modMain_Im_container__get_absolute_system_time(&context, &absolute), 0u);
    EXPECT_TRUE(near(absolute.seconds));

    using Resolution = void (*)(Tumblerix_modMain_Im__context*, ECOA__duration*);
    for (Resolution resolution :
         {Tumblerix_modMain_Im_container__get_relative_local_time_resolution,
          Tumblerix_modMain_Im_container__get_UTC_time_resolution,
          Tumblerix_modMain_Im_container__get_absolute_system_time_resolution}) {
        ECOA__duration d = {7, 7};
        resolution(&context, &d);
        EXPECT_EQ(d.seconds, 0u);
        EXPECT_EQ(d.nanoseconds, 1000u);
    }
}

// A raised error is the module's text at ERROR, then the container line
// "FAULT HANDLER NOT FOUND\n" with exactly its length: the length is what
// the monitoring datagram and the line buffer are made from.
TEST(ContainerServices, RaisedErrorLogsTheTextThenNoFaultHandlerWithItsExactLength) {
    support::DatagramRecorder monitor{harness::kMonitoringPort};
    ASSERT_TRUE(monitor.ok());
    harness::routeMonitoring();
    Tumblerix_modMain_Im__context context = {};
    containerLines.clear();
    Tumblerix_modMain_Im_container__raise_error(&context, text("bad key"));

    const std::string fault = "FAULT HANDLER NOT FOUND\n";
    ASSERT_EQ(containerLines.size(), 1u);
    EXPECT_EQ(containerLines[0].bytes, fault);
    EXPECT_EQ(containerLines[0].length, static_cast<int>(fault.size()));
    EXPECT_EQ(containerLines[0].level, LOG_LEVEL_CONTAINER_LEVEL_1);
    auto error = monitor.waitFor("$5_pdTumblerix~ERROR/", 5s);
    ASSERT_TRUE(error);
    auto line = monitor.waitFor("$4_pdTumblerix~Level1/", 5s, *error + 1);
    ASSERT_TRUE(line) << "the fault line follows the error text";
    EXPECT_EQ(afterTimeStamp(monitor.texts()[*line].substr(22), "%d %d:"), fault);
}

}  // namespace
