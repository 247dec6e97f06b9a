// The module instance controller and the component manager with a stand-in
// lock module: limits per operation, when a count falls, refusals and what
// they release, the module thread's robustness, and the fault paths.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Tumblerix_Manager.h"
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "Tumblerix_Tumblerix_modMain_t_ILI.h"
#include "component_harness.h"
#include "datagram_recorder.h"
#include "ecoaLogLimit.h"
#include "fake_lock_module.h"
#include "malloc_watch.h"
#include "stdout_capture.h"

using namespace std::chrono_literals;
using harness::press;
using Calls = std::vector<std::string>;

namespace {

// Digit parameter blocks are under watch (each test watches the blocks of
// their size that the program's code asks for): a test can make the next
// allocation of a block fail and can count the blocks not yet released.
constexpr size_t kBlockSize = sizeof(Tumblerix_Tumblerix_modMain_t_ILI_digit_params);

// Waits until every digit block has been released.
bool allBlocksReleased(std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (support::liveWatchedBlocks() == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

namespace {

const char kQueueFullDigit[] = "Queue Full for digit in Tumblerix Tumblerix_modMain_Inst\n";

Calls startCalls(const Calls& more) {
    Calls all = {"INITIALIZE", "START"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

Calls digits(const std::string& keys) {
    Calls out;
    for (char k : keys) {
        out.push_back(std::string("digit:") + k);
    }
    return out;
}

Calls join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const Calls& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class ModuleController : public ::testing::Test {
  protected:
    void SetUp() override {
        support::watchBlocksOf(kBlockSize);
        ASSERT_TRUE(console.ok());
        ASSERT_TRUE(monitor.ok());
        harness::routeMonitoring();
    }

    void TearDown() override {
        fake_module::releaseAll();
        EXPECT_TRUE(allBlocksReleased()) << "a digit parameter block was not released";
    }

    void start() {
        Tumblerix_Manager__Initialise();
        Tumblerix_Manager__Start();
        ASSERT_TRUE(harness::waitForState(ECOA_Platform__module_states_type_RUNNING));
        ASSERT_TRUE(fake_module::waitForCalls(2, 5s));
    }

    // Presses `keys` while the digit `held` is being handled and held.
    void pressBehind(char held, const std::string& keys) {
        fake_module::hold(std::string(1, held));
        press(std::string(1, held));
        ASSERT_TRUE(fake_module::waitForCall(std::string("digit:") + held, 5s));
        press(keys);
    }

    support::StdoutCapture console;
    support::DatagramRecorder monitor{harness::kMonitoringPort};
};

TEST_F(ModuleController, EachKindQueuesEightAndACountFallsWhenTheMessageIsTaken) {
    start();
    fake_module::hold("1");
    // Digit 0 has been taken and its handler is held: it holds no place.
    pressBehind('0', "12345678");
    EXPECT_EQ(console.count("Queue Full"), 0u);
    press("9");
    ASSERT_TRUE(console.waitFor(kQueueFullDigit, 5s));
    press("LR");  // the other kinds have limits of their own

    fake_module::release('0');  // digit 1 is taken and held in its turn
    ASSERT_TRUE(fake_module::waitForCall("digit:1", 5s));
    press("a");  // takes the place that digit 1 left
    press("b");
    ASSERT_TRUE(console.waitFor(kQueueFullDigit, 5s, 2));

    fake_module::releaseAll();
    Calls expected = startCalls(join({digits("012345678"), {"lock", "reset"}, digits("a")}));
    ASSERT_TRUE(fake_module::waitForCalls(expected.size(), 5s));
    EXPECT_EQ(fake_module::calls(), expected);
    EXPECT_EQ(console.count("Queue Full"), 2u);
}

// Anyone on the host can send keys: a flood of them against a full queue
// gives the first refusals exactly, then holds the lines back, and the
// queued keys are still handled.
TEST_F(ModuleController, RefusalsOfAKeyFloodAreRateLimited) {
    start();
    pressBehind('0', "12345678");
    press(std::string(500, '9'));
    EXPECT_EQ(console.count(kQueueFullDigit), ECOA_LOG_LIMIT_BURST);
    EXPECT_EQ(console.count("Queue Full"), ECOA_LOG_LIMIT_BURST);
    fake_module::releaseAll();
    Calls expected = startCalls(digits("012345678"));
    ASSERT_TRUE(fake_module::waitForCalls(expected.size(), 5s));
    EXPECT_EQ(fake_module::calls(), expected);
}

// The panel key listener runs before the component is set up, and nothing
// but the module's state tells it when keys may be queued: a key it queues
// once it sees RUNNING must meet the limits and queue that the start-up set
// (run under ThreadSanitizer, this shows whether seeing the state orders
// them).
TEST_F(ModuleController, KeysPressedFromStartUpOnAreRefusedUntilRunningThenQueued) {
    std::atomic<bool> stop{false};
    std::atomic<int> pressed{0};
    std::thread listener([&stop, &pressed] {
        while (!stop) {
            Tumblerix__digit('5');
            ++pressed;
            std::this_thread::sleep_for(200us);
        }
    });
    while (pressed == 0) {  // the first key comes before the start-up
        std::this_thread::yield();
    }
    start();
    const bool handled = fake_module::waitForCall("digit:5", 5s);
    stop = true;
    listener.join();
    EXPECT_TRUE(handled);
    EXPECT_GT(console.count("digit in Tumblerix Tumblerix_modMain_Inst not queued as not running"),
              0u);
}

TEST_F(ModuleController, DigitWhoseBlockCannotBeAllocatedHoldsItsPlaceButIsNotHandled) {
    start();
    fake_module::hold("0");
    press("0");
    ASSERT_TRUE(fake_module::waitForCall("digit:0", 5s));
    support::failNextWatchedBlocks(1);
    press("x");
    ASSERT_TRUE(
        console.waitFor("malloc failed in Tumblerix_Tumblerix_modMain_Inst_Controller\n", 5s));
    press("1234567");
    EXPECT_EQ(console.count("Queue Full"), 0u);
    press("8");  // the message without a block counts as one of the eight
    EXPECT_TRUE(console.waitFor(kQueueFullDigit, 5s));

    fake_module::releaseAll();
    ASSERT_TRUE(fake_module::waitForCall("digit:7", 5s));
    // Once taken, its place is free again: eight wait behind a held digit.
    pressBehind('a', "bcdefghi");
    press("j");
    EXPECT_TRUE(console.waitFor(kQueueFullDigit, 5s, 2));
    fake_module::releaseAll();
    Calls expected = startCalls(digits("01234567abcdefghi"));
    ASSERT_TRUE(fake_module::waitForCalls(expected.size(), 5s));
    EXPECT_EQ(fake_module::calls(), expected);
}

TEST_F(ModuleController, MessageTheFullQueueRefusesGivesItsPlaceBack) {
    start();
    // 8 lock and 8 reset keys and 9 START messages fill the 25 entries.
    pressBehind('0', "LLLLLLLLRRRRRRRR");
    for (int i = 0; i < 9; ++i) {
        Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();
    }
    auto* params = static_cast<Tumblerix_Tumblerix_modMain_t_ILI_digit_params*>(
        malloc(sizeof(Tumblerix_Tumblerix_modMain_t_ILI_digit_params)));
    params->ch = 'x';
    EXPECT_EQ(harness::queue(Tumblerix_Tumblerix_modMain_t_ILI_digit, params),
              Tumblerix_Tumblerix_modMain_Inst_Refused);  // its block is released
    EXPECT_TRUE(
        console.waitFor("ERROR - Failed to queue message in "
                        "Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message\n",
                        5s));

    fake_module::releaseAll();
    Calls expected =
        startCalls(join({digits("0"), Calls(8, "lock"), Calls(8, "reset"), Calls(9, "START")}));
    ASSERT_TRUE(fake_module::waitForCalls(expected.size(), 5s));
    EXPECT_EQ(fake_module::calls(), expected);

    // The refused digit left no count behind: eight wait again.
    pressBehind('1', "23456789");
    EXPECT_EQ(console.count("Queue Full"), 0u);
    fake_module::releaseAll();
    EXPECT_TRUE(fake_module::waitForCall("digit:9", 5s));
}

TEST_F(ModuleController, OperationOutsideTheModuleTypeIsRefused) {
    start();
    for (ECOA__int32 id : {7, 100, -1}) {
        EXPECT_EQ(harness::queue(id), Tumblerix_Tumblerix_modMain_Inst_Refused) << id;
    }
    EXPECT_TRUE(
        console.waitFor("Queue Full for unknown in Tumblerix Tumblerix_modMain_Inst\n", 5s, 3));
    press("1");
    EXPECT_TRUE(fake_module::waitForCall("digit:1", 5s));
}

void ignoreSignal(int) {}

TEST_F(ModuleController, FailedReceiveTakesNothingFromThePreviousEntry) {
    start();
    press("0");
    ASSERT_TRUE(fake_module::waitForCall("digit:0", 5s));
    pthread_t moduleThread = fake_module::lastCaller();

    // A signal cuts the module thread's semaphore waits short: first its wait
    // for an activation, then its wait inside the receive.
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    const std::string receiveFailed = "Receive_Message_Queue - Wait for count semaphore failed";
    for (int i = 0; i < 200 && !console.waitFor(receiveFailed, 25ms); ++i) {
        pthread_kill(moduleThread, SIGUSR1);
    }
    ASSERT_GE(console.count(receiveFailed), 1u);

    // Digit 0's entry was neither counted off nor released again: eight
    // digits still fit behind a held one, and all are handled once.
    pressBehind('1', "23456789");
    EXPECT_EQ(console.count("Queue Full"), 0u);
    fake_module::releaseAll();
    Calls expected = startCalls(digits("0123456789"));
    ASSERT_TRUE(fake_module::waitForCalls(expected.size(), 5s));
    EXPECT_EQ(fake_module::calls(), expected);
}

TEST_F(ModuleController, RaisedErrorIsLoggedAndTheModuleGoesOn) {
    start();
    press("E");
    ASSERT_TRUE(fake_module::waitForCall("digit:E returned", 5s));
    auto error = monitor.waitFor("$5_pdTumblerix~ERROR/", 5s);
    ASSERT_TRUE(error);
    EXPECT_EQ(monitor.texts()[*error].substr(monitor.texts()[*error].rfind(':')), ":bad key\n");
    auto fault = monitor.waitFor("FAULT HANDLER NOT FOUND\n", 5s, *error + 1);
    ASSERT_TRUE(fault);
    EXPECT_EQ(monitor.texts()[*fault].rfind("$4_pdTumblerix~Level1/", 0), 0u);
    EXPECT_TRUE(console.waitFor(":0:ERROR:cpu:pdTumblerix:bad key\n", 5s));

    EXPECT_EQ(harness::state(), ECOA_Platform__module_states_type_RUNNING);
    press("1");
    EXPECT_TRUE(fake_module::waitForCall("digit:1", 5s));
}

TEST_F(ModuleController, FatalErrorEndsTheModuleThreadAndDropsWhatWasQueued) {
    start();
    // The handler of F raises the fatal error once two digits and a reset
    // wait behind it.
    pressBehind('F', "12R");
    pthread_t oldThread = fake_module::lastCaller();
    ECOA__int32 oldThreadId = Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue_Thread_ID;
    fake_module::release('F');

    auto fatal = monitor.waitFor("$5_pdTumblerix~FATAL/", 5s);
    ASSERT_TRUE(fatal);
    EXPECT_NE(monitor.texts()[*fatal].find(":fatal key\n"), std::string::npos);
    auto idle = monitor.waitFor(harness::kStatePrefix + "IDLE", 5s, *fatal + 1);
    ASSERT_TRUE(idle);
    EXPECT_EQ(monitor.texts()[*idle], harness::kStatePrefix + "IDLE");
    EXPECT_TRUE(monitor.waitFor("FAULT HANDLER NOT FOUND\n", 5s, *idle + 1));

    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    EXPECT_EQ(pthread_timedjoin_np(oldThread, nullptr, &deadline), 0) << "the old thread ended";
    EXPECT_NE(Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue_Thread_ID, oldThreadId);
    EXPECT_EQ(harness::state(), ECOA_Platform__module_states_type_IDLE);

    press("3LR");
    for (const char* name : {"digit", "lock", "reset"}) {
        EXPECT_TRUE(console.waitFor(
            std::string(name) + " in Tumblerix Tumblerix_modMain_Inst not queued as not running\n",
            5s))
            << name;
    }

    // The new thread drops the three that were queued (releasing the digits'
    // blocks) and handles what comes after them.
    Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();
    ASSERT_TRUE(harness::waitForState(ECOA_Platform__module_states_type_RUNNING));
    EXPECT_EQ(fake_module::calls(), startCalls({"digit:F", "START"}));
    EXPECT_FALSE(pthread_equal(fake_module::lastCaller(), oldThread));
    press("4");
    EXPECT_TRUE(fake_module::waitForCall("digit:4", 5s));
}

// What waits in the queue when the fatal error strikes is abandoned, a
// lifecycle message as much as a key (keys alone would be refused by the
// IDLE state anyway); the first message queued after it is handled.
TEST_F(ModuleController, AfterAFatalErrorWhatWasQueuedIsAbandonedAndTheNextMessageHandled) {
    start();
    pressBehind('F', "1");
    Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();  // behind the 1
    pthread_t oldThread = fake_module::lastCaller();
    fake_module::release('F');
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    ASSERT_EQ(pthread_timedjoin_np(oldThread, nullptr, &deadline), 0) << "the old thread ended";

    Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();
    ASSERT_TRUE(harness::waitForState(ECOA_Platform__module_states_type_RUNNING));
    press("4");
    ASSERT_TRUE(fake_module::waitForCall("digit:4", 5s));
    EXPECT_EQ(fake_module::calls(), startCalls({"digit:F", "START", "digit:4"}))
        << "the START queued before the fatal error was handled as well";
}

}  // namespace
