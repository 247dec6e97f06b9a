// The PD controller's sequence numbers and delay.
#include "pdTumblerix_PD_Controller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "osl004_apos.h"

namespace {

class PdController : public ::testing::Test {
  protected:
    void SetUp() override {
        Create_Semaphore_Status_Type s;
        // Created with a count of 1 out of 1, so the first allocation finds it free.
        Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &s);
        ASSERT_EQ(s, Create_Semaphore_OK);
    }
    ECOA__uint32 next() {
        ECOA__uint32 n = 0;
        pdTumblerix_PD_Controller__Allocate_Sequence_Number(&n);
        return n;
    }
};

// The first number is 1 only if nothing in this process has allocated before: the counter is a
// global that SetUp does not reset.
TEST_F(PdController, SequenceNumbersStartAtOneAndSkipZeroAndAllOnes) {
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    // The counter holds the next number to hand out, so 0xFFFFFFFD itself comes first, then
    // 0xFFFFFFFE; 0xFFFFFFFF and 0 are passed over and 1 follows.
    Sequence_Number = 0xFFFFFFFD;
    EXPECT_EQ(next(), 0xFFFFFFFDu);
    EXPECT_EQ(next(), 0xFFFFFFFEu);
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
}

TEST_F(PdController, DelayOfTwoHundredThousandNanosecondsIsAFractionOfAMillisecond) {
    auto start = std::chrono::steady_clock::now();
    // The arguments are seconds and nanoseconds. Taken for microseconds, 200000 would last 200 ms,
    // which the upper bound of 150 ms rules out while leaving room for a slow scheduler.
    pdTumblerix_delay(0, 200000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(150)) << "0.2 ms, not 200 ms";
}

}  // namespace
