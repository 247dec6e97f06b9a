// The whole lock component in this process, driven through its external
// interface from another thread as the panel key listener drives it: the
// display texts arrive on the panel port, the door lines and the bell on the
// console, the state and failure lines on the monitoring port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tumblerix_Manager.h"
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "Tumblerix_Tumblerix_modMain_t_ILI.h"
#include "component_harness.h"
#include "datagramSocket.h"
#include "datagram_recorder.h"
#include "main.h"
#include "stdout_capture.h"
#include "wire_facts.h"

using namespace std::chrono_literals;
using harness::press;
using Texts = std::vector<std::string>;

namespace {

const std::string kBell = "\a";
const std::string kLockedLine = "The door is LOCKED...\n";
const std::string kOpenLine = "The door is OPEN...\n";

class LockComponent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(console.ok());
        ASSERT_TRUE(panel.ok());
        ASSERT_TRUE(monitor.ok());
        harness::routeMonitoring();
        dispSock = datagramSocketCreate(0, nullptr);
        ASSERT_NE(dispSock, nullptr);
    }

    void start() {
        Tumblerix_Manager__Initialise();
        Tumblerix_Manager__Start();
        ASSERT_TRUE(monitor.waitFor(harness::kStatePrefix + "RUNNING", 5s));
    }

    // Waits for the next texts on the panel, from the last one looked at on.
    // Every display text is 4 bytes.
    Texts nextTexts(size_t n, std::chrono::milliseconds timeout = 5s) {
        panel.waitForCount(seen_ + n, timeout);
        std::vector<support::Datagram> all = panel.datagrams();
        Texts out;
        for (size_t i = seen_; i < all.size() && out.size() < n; ++i) {
            EXPECT_EQ(all[i].data.size(), 4u);
            out.push_back(all[i].text());
        }
        seen_ += out.size();
        return out;
    }

    support::StdoutCapture console;
    support::DatagramRecorder panel{support::kDisplayPort};
    support::DatagramRecorder monitor{harness::kMonitoringPort};
    size_t seen_ = 0;
};

TEST_F(LockComponent, KeysAreRefusedUntilInitializeAndStartBringTheModuleToRunning) {
    Tumblerix_Manager__Initialise();
    EXPECT_EQ(harness::state(), ECOA_Platform__module_states_type_IDLE);
    press("5LR");
    for (const char* name : {"digit", "lock", "reset"}) {
        std::string line =
            std::string(name) + " in Tumblerix Tumblerix_modMain_Inst not queued as not running\n";
        EXPECT_TRUE(console.waitFor(line, 5s)) << name;
        auto logged = monitor.waitFor(line, 5s);
        ASSERT_TRUE(logged) << name;
        EXPECT_EQ(monitor.texts()[*logged].rfind("$4_pdTumblerix~Level1/", 0), 0u);
    }

    Tumblerix_Manager__Start();
    auto ready = monitor.waitFor(harness::kStatePrefix + "READY", 5s);
    ASSERT_TRUE(ready);
    auto running = monitor.waitFor(harness::kStatePrefix + "RUNNING", 5s, *ready + 1);
    ASSERT_TRUE(running);
    EXPECT_EQ(monitor.texts()[*running], harness::kStatePrefix + "RUNNING");
    EXPECT_TRUE(harness::waitForState(ECOA_Platform__module_states_type_RUNNING));

    // INITIALIZE showed nothing; the refused keys never reached the lock.
    EXPECT_EQ(panel.size(), 0u);
    EXPECT_EQ(console.count("The door is"), 0u);
    EXPECT_EQ(console.count(kBell), 0u);
    press("5");
    EXPECT_EQ(nextTexts(1), Texts({"---5"}));
}

TEST_F(LockComponent, OpenDoorTakesFourDigitsAndClearsOnLockWithFewerOrAFifthDigit) {
    start();
    press("12L");  // too few digits: cleared, the door stays open
    EXPECT_EQ(nextTexts(3), Texts({"---1", "--12", "----"}));
    press("123456");
    EXPECT_EQ(nextTexts(6), Texts({"---1", "--12", "-123", "1234", "----", "---6"}));
    EXPECT_TRUE(console.waitFor(kBell, 5s, 2));
    EXPECT_EQ(console.count(kBell), 2u);
    EXPECT_EQ(console.count("The door is"), 0u);
}

TEST_F(LockComponent, StopAndStartKeepTheEntryAndTheDoor) {
    start();
    press("12");
    EXPECT_EQ(nextTexts(2), Texts({"---1", "--12"}));
    // INITIALIZE logged READY before RUNNING: wait for the READY that STOP gives.
    auto running = monitor.waitFor(harness::kStatePrefix + "RUNNING", 5s);
    ASSERT_TRUE(running);
    EXPECT_EQ(harness::queue(Tumblerix_Tumblerix_modMain_t_ILI_STOP),
              Tumblerix_Tumblerix_modMain_Inst_Queued);
    ASSERT_TRUE(monitor.waitFor(harness::kStatePrefix + "READY", 5s, *running + 1));
    press("9");
    EXPECT_TRUE(console.waitFor(
        "digit in Tumblerix Tumblerix_modMain_Inst not queued as not running\n", 5s));
    harness::queue(Tumblerix_Tumblerix_modMain_t_ILI_SHUTDOWN);
    ASSERT_TRUE(monitor.waitFor(harness::kStatePrefix + "IDLE", 5s));
    Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();
    ASSERT_TRUE(harness::waitForState(ECOA_Platform__module_states_type_RUNNING));

    press("345");  // the entry goes on from 12, and the door is still open
    EXPECT_EQ(nextTexts(3), Texts({"-123", "1234", "----"}));
}

// The long pauses, each once: the 1.75 s locking sequence and the 10 s
// "WAIT", with keys queued during it.
TEST_F(LockComponent, LocksOpensAndHoldsForTenSecondsAfterTheThirdWrongCode) {
    start();
    auto lockPressed = std::chrono::steady_clock::now();
    press("0000L");
    EXPECT_EQ(nextTexts(4), Texts({"---0", "--00", "-000", "0000"}));
    EXPECT_EQ(nextTexts(7), Texts({"----", "0000", "----", "0000", "----", "0000", "----"}));
    auto locked = std::chrono::steady_clock::now();
    EXPECT_GE(locked - lockPressed, 1700ms);
    EXPECT_EQ(console.count(kLockedLine), 1u);

    // Locked: the lock key does nothing at all, the next text is the digit's.
    press("L1234");
    EXPECT_EQ(nextTexts(5), Texts({"---1", "--12", "-123", "1234", "----"}));
    press("5555");
    EXPECT_EQ(nextTexts(5), Texts({"---5", "--55", "-555", "5555", "----"}));
    press("R");  // the wrong attempts are still counted after a reset
    EXPECT_EQ(nextTexts(1), Texts({"----"}));
    press("9999");
    EXPECT_EQ(nextTexts(5), Texts({"---9", "--99", "-999", "9999", "WAIT"}));
    auto waitShown = std::chrono::steady_clock::now();

    // Nine digits while the module waits: eight are queued, the ninth is not.
    press("111122223");
    EXPECT_TRUE(console.waitFor("Queue Full for digit in Tumblerix Tumblerix_modMain_Inst\n", 5s));

    EXPECT_EQ(nextTexts(2, 15s), Texts({"----", "---1"}));
    EXPECT_GE(std::chrono::steady_clock::now() - waitShown, support::kWait - 500ms);
    press("0");  // the module has taken one of the eight: there is room again
    EXPECT_EQ(nextTexts(9),
              Texts({"--11", "-111", "1111", "----", "---2", "--22", "-222", "2222", "----"}));
    EXPECT_EQ(nextTexts(1), Texts({"---0"}));
    press("000");  // the queued keys were two wrong attempts, not a third
    EXPECT_EQ(nextTexts(4), Texts({"--00", "-000", "0000", "----"}));
    EXPECT_TRUE(console.waitFor(kOpenLine, 5s));
    EXPECT_EQ(console.count("Queue Full"), 1u);
}

}  // namespace
