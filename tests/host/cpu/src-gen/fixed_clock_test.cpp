// Log lines and time services against a clock the test sets, and failing
// clock reads. This executable replaces the APOS clock readings and the
// monitoring send with its own, so that the platform units above them see
// exact times and their datagrams can be read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ECOA_time_utils.h"
#include "ecoaLog.h"
#include "osl004_apos.h"
#include "pdTumblerix_ecoaLog.h"
#include "stdout_capture.h"

namespace {

// Exact log lines and time records are checked by supplying the clock and the monitoring send from
// here. The two clock functions answer from the fake variables, and the send function appends each
// datagram to sent. A test sets the fakes, calls the log or time functions, then compares the
// captured console text and sent with literal strings. All of this state is at file scope, so
// SetUp puts it back to a working clock at zero and an empty list before each test.
Time_Type fakeAbsolute{0, 0};
Time_Status_Type fakeAbsoluteStatus = Time_OK;
Time_Type fakeRelative{0, 0};
Time_Status_Type fakeRelativeStatus = Time_OK;
std::vector<std::pair<int, std::string>> sent;  // channel, datagram

}  // namespace

// Defined outside the unnamed namespace because the platform units must link to it by its external
// name; inside, it would be a separate local function.
void Get_Absolute_Local_Time(Time_Type* Time, Time_Status_Type* Status) {
    // A failing reading leaves the caller's record untouched, so zeros seen after a failure were
    // put there by the code under test.
    if (fakeAbsoluteStatus == Time_OK) {
        *Time = fakeAbsolute;
    }
    *Status = fakeAbsoluteStatus;
}

// Has a status of its own, so a test can fail this clock while the log line reporting the failure
// still gets a good absolute time.
void Get_Relative_Local_Time(Time_Type* Time, Time_Status_Type* Status) {
    if (fakeRelativeStatus == Time_OK) {
        *Time = fakeRelative;
    }
    *Status = fakeRelativeStatus;
}

void Send_Message_Non_Blocking(int VC_ID, const void* Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type* Status) {
    // The bytes are copied at once and by length: the caller's buffer need not outlive the call,
    // nor end in a zero.
    sent.emplace_back(
        VC_ID, std::string(static_cast<const char*>(Msg_Buffer), static_cast<size_t>(Msg_Length)));
    *Status = Non_Blocking_Message_Sent_OK;
}

namespace {

class FixedClock : public ::testing::Test {
  protected:
    void SetUp() override {
        sent.clear();
        fakeAbsolute = {0, 0};
        fakeRelative = {0, 0};
        fakeAbsoluteStatus = Time_OK;
        fakeRelativeStatus = Time_OK;
    }
    using Sent = std::vector<std::pair<int, std::string>>;
};

TEST_F(FixedClock, ContainerLineCarriesTheTimeAndTheMessage) {
    fakeAbsolute = {12, 5000};
    support::StdoutCapture out;
    // 24 is the 23 characters of the text plus its newline.
    logContainerLevelMessage("FAULT HANDLER NOT FOUND\n", 24, LOG_LEVEL_CONTAINER_LEVEL_1);
    const std::string line = "$4_pdTumblerix~Level1/12 5000:FAULT HANDLER NOT FOUND\n";
    EXPECT_EQ(out.stop(), line);
    // 255 is the channel number the log functions pass to the send, recorded beside the datagram.
    EXPECT_EQ(sent, (Sent{{255, line}}));
}

TEST_F(FixedClock, SecondsFromTwoToTheThirtyFirstPrintNegative) {
    // 2147483648 is 2^31, which reads as -2147483648 in a signed 32-bit number; 4294967295 below
    // reads as -1. Nanoseconds stay below 2^31 and keep their value.
    fakeAbsolute = {2147483648u, 7};
    support::StdoutCapture out;
    logGenericContainerLevelMessage("x", 1, LOG_LEVEL_CONTAINER_LEVEL_1);
    fakeAbsolute = {4294967295u, 999999999};
    logFormattedModuleMessage(ECOA__log{1, {'y'}}, LOG_LEVEL_INFO, "cpu", "pdTumblerix");
    // The container line adds no newline to "x", so the module line follows directly on it; the
    // module line ends with a newline of its own.
    EXPECT_EQ(out.stop(),
              "$4_GENERIC~Level1/-2147483648 7:x"
              "-1 seconds, 999999999 nanoseconds:0:INFO:cpu:pdTumblerix:y\n");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, "$5_pdTumblerix~INFO/-1 999999999:y\n");
}

TEST_F(FixedClock, ModuleTextGivesItsTwoLines) {
    fakeAbsolute = {7, 100};
    ECOA__log log{};
    log.current_size = 3;
    std::memcpy(log.data, "abc", 3);
    support::StdoutCapture out;
    logFormattedModuleMessage(log, LOG_LEVEL_INFO, "cpu", "pdTumblerix");
    EXPECT_EQ(out.stop(), "7 seconds, 100 nanoseconds:0:INFO:cpu:pdTumblerix:abc\n");
    EXPECT_EQ(sent, (Sent{{255, "$5_pdTumblerix~INFO/7 100:abc\n"}}));
}

TEST_F(FixedClock, FailedReadingSuppressesBothModuleLines) {
    // Module lines are dropped when the clock fails, whereas container lines are still written
    // with a time of 0 0, as the failure test further down shows.
    fakeAbsoluteStatus = Time_Resource_Not_Available;
    support::StdoutCapture out;
    logFormattedModuleMessage(ECOA__log{3, {'a', 'b', 'c'}}, LOG_LEVEL_ERROR, "cpu", "pdTumblerix");
    EXPECT_EQ(out.stop(), "");
    EXPECT_TRUE(sent.empty());
}

TEST_F(FixedClock, FailedReadingsZeroTheRecordAndReportIt) {
    fakeRelativeStatus = Time_Resource_Not_Available;
    fakeAbsolute = {3, 4};
    support::StdoutCapture out;
    // Starting from 9 makes the zeroing visible; a record that began at zero would prove nothing.
    ECOA__global_time stamp{9, 9};
    // Only the relative clock fails at this point, so the 8 also shows that ECOA_setTimestamp
    // reads that clock and not the absolute one.
    EXPECT_EQ(ECOA_setTimestamp(&stamp), 8u);
    EXPECT_EQ(stamp.seconds, 0u);
    EXPECT_EQ(stamp.nanoseconds, 0u);
    EXPECT_EQ(out.text(), "") << "setTimestamp logs nothing";

    ECOA__hr_time relative{9, 9};
    ECOA_get_relative_local_time(&relative);
    EXPECT_EQ(relative.seconds, 0u);
    EXPECT_EQ(relative.nanoseconds, 0u);
    // text() reads the capture without ending it, so this line is still part of what stop()
    // returns at the end.
    EXPECT_EQ(out.text(), "$4_GENERIC~Level1/3 4:Get relative time failed, 1\n");

    // The line's own time stamp reads the same failing clock: it shows what
    // the reading left, 0 s 0 ns.
    fakeAbsoluteStatus = Time_Resource_Not_Available;
    ECOA__global_time absolute{9, 9}, utc{9, 9};
    EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), 8u);
    EXPECT_EQ(ECOA_get_UTC_time(&utc), 8u);
    // The fields are unsigned and start at 9, so the sum is zero only when all four were cleared.
    EXPECT_EQ(absolute.seconds + absolute.nanoseconds + utc.seconds + utc.nanoseconds, 0u);
    const std::string absoluteLine = "$4_GENERIC~Level1/0 0:Get absolute system time failed, 1\n";
    // The absolute line is expected twice, because a failed UTC reading reports itself with the
    // same text as a failed absolute one.
    EXPECT_EQ(out.stop(),
              "$4_GENERIC~Level1/3 4:Get relative time failed, 1\n" + absoluteLine + absoluteLine);
    // One datagram for the relative failure and two for the absolute and UTC ones;
    // ECOA_setTimestamp added none.
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(FixedClock, SuccessfulReadingsCopyTheClockUnchanged) {
    // Both clocks are set past 2^31 and to different values, so a sign change or a reading from
    // the wrong clock would show.
    fakeRelative = {4294967295u, 999999999};
    fakeAbsolute = {2147483648u, 1};
    ECOA__hr_time relative{};
    ECOA__global_time stamp{}, absolute{}, utc{};
    ECOA_get_relative_local_time(&relative);
    EXPECT_EQ(ECOA_setTimestamp(&stamp), 0u);
    EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), 0u);
    EXPECT_EQ(ECOA_get_UTC_time(&utc), 0u);
    EXPECT_EQ(relative.seconds, 4294967295u);
    EXPECT_EQ(relative.nanoseconds, 999999999u);
    // This is the relative clock's value: the time stamp is not taken from the absolute clock.
    EXPECT_EQ(stamp.seconds, 4294967295u);
    EXPECT_EQ(absolute.seconds, 2147483648u);
    EXPECT_EQ(utc.nanoseconds, 1u);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
