// Creates two threads through the APOS layer and prints the policy each runs
// under, for the test that runs it without the right to real-time scheduling.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "osl004_apos.h"

namespace {

std::atomic<int> finished{0};

void* reportPolicy(void*) {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::printf("thread %d policy %d\n", Get_My_Thread_ID(), policy);
    std::fflush(stdout);
    finished += 1;
    return nullptr;
}

}  // namespace

int main() {
    Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
    for (int i = 0; i < 2; ++i) {
        int id;
        Create_Thread_Status_Type status;
        Create_Thread(&attr, reportPolicy, nullptr, &id, &status);
        while (finished.load() <= i) {
            usleep(1000);
        }
    }
    return 0;
}
