// The timer event manager's records and the handler thread that looks
// expiries up in them.
#include "pdTumblerix_Timer_Event_Manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osl004_apos.h"
#include "pdTumblerix_Timer_Event_Handler.h"
#include "pd_test_peer.h"
#include "posix_apos_binding.h"

namespace {

using namespace std::chrono_literals;
using testing::IsEmpty;

const ECOA__duration kLong{60, 0};  // never expires within a test

// The list of records is a global that the tests read directly, beside the manager's own calls.
class TimerEventManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(monitor.ok());
        posix_apos_binding__Initialise();  // the timer machinery and the monitoring channel
        // The tests rely on an empty list here: they expect the first timer they set up at index 0
        // and count entries from zero.
        pdTumblerix_Timer_Event_Manager__Initialise();
    }

    // Every timer set up here has the same owners: component 1, module 2, operation 3. Tests tell
    // them apart by type and sequence number.
    void setup(Timer_Type type, ECOA__uint32 seqNum, ECOA__duration time = kLong) {
        // A value no call here would write, so that any write to it shows.
        ECOA__return_status error = 12345;
        pdTumblerix_Timer_Event_Manager__Setup_Timer(time, type, 1, 2, 3, seqNum, &arg, &error);
        EXPECT_EQ(error, 12345u) << "setups never write error";
    }

    int used() {
        int n = 0;
        for (auto& e : pdTumblerix_Timer_Event_Manager_Timer_Lookup_List) {
            // The comparison adds 1 for each entry in use.
            n += e.timerID != TIMER_ENTRY_FREE;
        }
        return n;
    }

    // Hands the manager the caller's own seqNum, so that a test can see whether a failed look-up
    // touched it. The owners found are dropped; tests that need them read the list.
    Timer_Manager_Error_Type get(int id, ECOA__uint32* seqNum, void** args = nullptr) {
        Timer_Type type;
        ECOA__uint32 comp, mod, op, uid;
        void* a = nullptr;
        auto r = pdTumblerix_Timer_Event_Manager__Get_Timer(id, &type, &comp, &mod, &op, &uid,
                                                            seqNum, &a);
        if (args != nullptr) {
            *args = a;
        }
        return r;
    }

    // Needed only by tests that wait for an expiry. It starts before the timers do, so that an
    // expiry finds the handler there.
    void startHandler() {
        Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
        int id;
        Create_Thread_Status_Type s;
        Create_Thread(&attr, pdTumblerix_Timer_Event_Handler__Event_Handler, nullptr, &id, &s);
    }

    int arg = 0;
    pdtest::Monitor monitor;
};

TEST_F(TimerEventManager, ALookUpInAnEmptyListFindsNothingAndWritesNothing) {
    ECOA__uint32 seq = 777;
    EXPECT_EQ(get(5, &seq), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
    EXPECT_EQ(seq, 777u);
    // An entry not in use must not pass for a timer, even when the number looked up is the one
    // that marks it as free.
    EXPECT_EQ(get(-1, &seq), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER) << "free entries";
}

// The first record goes into entry 0, where the test picks up the timer's ID; the look-up by that
// ID must then give back the sequence number and the very pointer passed at set-up.
TEST_F(TimerEventManager, ARecordedTimerIsFoundWithItsOwnersAndStays) {
    setup(REQUEST_TIMEOUT, 42);
    int id = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0].timerID;
    ASSERT_NE(id, TIMER_ENTRY_FREE);
    ECOA__uint32 seq = 0;
    void* a = nullptr;
    ASSERT_EQ(get(id, &seq, &a), Timer_Manager_Error_Type_OK);
    EXPECT_EQ(seq, 42u);
    EXPECT_EQ(a, &arg);
    auto& e = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0];
    EXPECT_EQ(e.compInstID, 1u);
    EXPECT_EQ(e.modInstID, 2u);
    EXPECT_EQ(e.operationID, 3u);
    EXPECT_EQ(get(id, &seq), Timer_Manager_Error_Type_OK) << "a look-up does not free";
}

// All four timers share owners and sequence number. One call removes both dynamic triggers and
// leaves the requests, so the type must match too (4 to 2); each later call removes a single
// request (2 to 1 to 0).
TEST_F(TimerEventManager, DeletingByOwnersFreesEveryDynamicTriggerButOneRequest) {
    setup(DYNTRIG_TIMER, 7);
    setup(DYNTRIG_TIMER, 7);
    setup(REQUEST_TIMEOUT, 7);
    setup(REQUEST_TIMEOUT, 7);
    ASSERT_EQ(used(), 4);
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(DYNTRIG_TIMER, 1, 2, 3, 7),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(DYNTRIG_TIMER, 1, 2, 3, 7),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 1, 2, 3, 7),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(used(), 1);
    // Only the operation differs, 9 for 3, and the request that is left must survive it.
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 1, 2, 9, 7),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER)
        << "every owner must match";
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(REQUEST_TIMEOUT, 1, 2, 3, 7),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(used(), 0);
    auto& e = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0];
    // One sum checks four fields at once: they are unsigned and held 1, 2, 3 and 7, so leaving any
    // of them uncleared would make it nonzero.
    EXPECT_EQ(e.compInstID + e.modInstID + e.operationID + e.seqNum, 0u);
    EXPECT_EQ(e.timerArgs, nullptr);
}

// Two more ways to free an entry: a request QoS timer is found by service operation and sequence
// number together, any other by its timer ID alone.
TEST_F(TimerEventManager, DeletingByTimerOrByServiceOperationFreesItsEntry) {
    ECOA__return_status error = 99;
    pdTumblerix_Timer_Event_Manager__Setup_RequestQoS_Timer(kLong, REQUEST_QOS_TIMEOUT, 55, 8,
                                                            &error);
    auto& qos = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0];
    EXPECT_EQ(qos.serviceOpUID, 55u);
    // The service operation matches but the sequence number does not, 9 for 8, so the entry stays.
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(55, 9),
              Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
    EXPECT_EQ(pdTumblerix_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(55, 8),
              Timer_Manager_Error_Type_OK);
    EXPECT_EQ(qos.timerID, TIMER_ENTRY_FREE);
    EXPECT_EQ(qos.serviceOpUID, 0u);

    setup(REQUEST_TIMEOUT, 1);
    // Entry 0 is in use again: the entry freed above is taken for the next timer.
    int id = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0].timerID;
    pdTumblerix_Timer_Event_Manager__Delete_Timer_ByID(id, &error);
    // Deleting by ID reports success by writing 0, whereas the setups leave error as it was.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(used(), 0);
    ECOA__uint32 seq;
    EXPECT_EQ(get(id, &seq), Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER);
}

TEST_F(TimerEventManager, WithAFullListATimerStillRunsButIsNotRecorded) {
    // Records of 100 timers (the emulated target offers fewer real ones).
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        // IDs from 1000 up keep these made-up records apart from the real timer started below,
        // whose ID is 0. Were one of them 0, the expiry would find a record and the awaited line
        // would not come.
        pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[i].timerID = 1000 + i;
    }
    startHandler();
    // The sequence number 1000 is in none of the made-up records, so finding it would mean that
    // one was overwritten.
    setup(REQUEST_TIMEOUT, 1000, ECOA__duration{0, 50000000});
    for (auto& e : pdTumblerix_Timer_Event_Manager_Timer_Lookup_List) {
        EXPECT_NE(e.seqNum, 1000u);
    }
    // It was started: its expiry comes, and has no record.
    EXPECT_TRUE(
        monitor.waitFor("INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 0\n"));
}

// The recorded timer takes ID 0 and the three made here take 1 to 3. Only the last of these is
// started, so just two expiries reach the handler: ID 0 after 50 ms and ID 3 after 300 ms.
TEST_F(TimerEventManager, AnExpiryWithoutARecordIsReportedAndOneWithARecordIsNot) {
    startHandler();
    setup(DYNTRIG_TIMER, 5, ECOA__duration{0, 50000000});
    int recorded = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List[0].timerID;
    // Three timers the manager knows nothing of; the last expires after the recorded one.
    int ids[3];
    for (int& id : ids) {
        Create_Timer_Status_Type s;
        Create_Timer(Time_Type{0, 300000000}, &id, &s);
        ASSERT_EQ(s, Create_Timer_OK);
    }
    // The awaited line names timer 3, so the numbering has to hold before the wait means anything.
    ASSERT_EQ(ids[2], 3);
    Start_Timer_Status_Type started;
    // A timer made directly does not run until it is started, unlike one set up through the
    // manager.
    Start_Timer(ids[2], &started);

    ASSERT_TRUE(
        monitor.waitFor("INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 3\n"));
    // Timer 3 expires about 250 ms after the recorded one, so once its line is here, a line about
    // the recorded timer would have come as well.
    for (auto& line : monitor.lines(0ms)) {
        EXPECT_EQ(line.find("timerID " + std::to_string(recorded)), std::string::npos) << line;
    }
    ECOA__uint32 seq;
    // The record outlives its timer: it stays until one of the delete calls removes it.
    EXPECT_EQ(get(recorded, &seq), Timer_Manager_Error_Type_OK) << "an expiry does not free";
}

}  // namespace
