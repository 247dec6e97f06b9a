// The fault-injection library, preloaded into a probe that makes one call
// again and again: which calls each rule makes fail, how each kind of call
// reports it, and that a rule it cannot read stops the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <string>

#include "child_process.h"

namespace {

struct Probed {
    int status = -1;
    std::string output;
};

// Runs the probe with `rule`: `count` calls of `call`.
Probed probe(const std::string& rule, const std::string& call, int count) {
    std::string command = "LD_PRELOAD='" + support::programPath("FAULT_INJECT") +
                          "' TUMBLERIX_FAULTS='" + rule + "' '" +
                          support::programPath("FAULT_PROBE") + "' " + call + " " +
                          std::to_string(count) + " 2>&1";
    Probed p;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return p;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out) != nullptr) {
        p.output += buffer;
    }
    int status = pclose(out);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return p;
}

TEST(FaultInject, EachRuleFailsTheCallsItNames) {
    struct Row {
        const char* rule;
        const char* failed;  // of 8 calls
    } rows[] = {
        {"write=EIO", "xxxxxxxx 5"},
        {"write=EIO,once", "x....... 5"},
        {"write=EIO,nth=3", "..x..... 5"},
        {"write=ENOSPC,from=#3,until=#6", "..xxx... 28"},
        {"write=EAGAIN,from=#2,times=2", ".xx..... 11"},
        {"write=EIO,at=0ms", "x....... 5"},
        {"write=EIO,from=60s", "........ 0"},
        {"write=EIO,random=0", "........ 0"},
        {"write=EIO,random=1", "xxxxxxxx 5"},
        {"write=EIO,nth=2; write=EINTR,nth=4", ".x.x.... 4"},
        {"write=27", "xxxxxxxx 27"},
        {"sem_post=EIO", "........ 0"},  // another call's rule
    };
    for (const auto& row : rows) {
        Probed p = probe(row.rule, "write", 8);
        EXPECT_EQ(p.status, 0) << row.rule;
        EXPECT_EQ(p.output, std::string(row.failed) + "\n") << row.rule;
    }
}

TEST(FaultInject, RandomFailuresAreFixedByTheSeedAndNearTheirShare) {
    Probed a = probe("write=EIO,random=0.5,seed=7", "write", 400);
    Probed b = probe("write=EIO,random=0.5,seed=7", "write", 400);
    Probed c = probe("write=EIO,random=0.5,seed=8", "write", 400);
    EXPECT_EQ(a.output, b.output);
    EXPECT_NE(a.output, c.output);
    size_t failed = 0;
    for (char m : a.output) {
        failed += m == 'x';
    }
    EXPECT_GT(failed, 140u);
    EXPECT_LT(failed, 260u);
}

TEST(FaultInject, EachKindOfCallReportsTheErrorItsOwnWay) {
    // pthread_ functions return the error; getaddrinfo returns an EAI_ code,
    // or EAI_SYSTEM with errno for an errno name.
    EXPECT_EQ(probe("pthread_attr_init=ENOMEM,nth=2", "pthread_attr_init", 3).output,
              ".x. " + std::to_string(ENOMEM) + "\n");
    EXPECT_EQ(probe("getaddrinfo=EAI_AGAIN,once", "getaddrinfo", 2).output,
              "x. " + std::to_string(EAI_AGAIN) + "\n");
    EXPECT_EQ(probe("getaddrinfo=EMFILE,once", "getaddrinfo", 2).output,
              "x. " + std::to_string(EMFILE) + "\n");
}

TEST(FaultInject, ARuleItCannotReadEndsTheProgramWithItsReason) {
    for (const char* rule : {"wirte=EIO", "write=ENOTANERROR", "write=EIO,nth=x",
                             "write=EIO,sometimes", "write=EIO,random=1.5", "write=EIO,from=3h"}) {
        Probed p = probe(rule, "write", 1);
        EXPECT_EQ(p.status, 125) << rule;
        EXPECT_NE(p.output.find("cannot read TUMBLERIX_FAULTS"), std::string::npos) << rule;
    }
}

}  // namespace
