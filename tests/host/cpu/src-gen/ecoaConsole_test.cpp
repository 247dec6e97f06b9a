// The console ring on its own: whole records in order across slot
// boundaries, a full ring dropping whole records and counting them, and
// several producers against one consumer.
#include "ecoaConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<ecoaConsole_Ring> emptyRing() {
    return std::unique_ptr<ecoaConsole_Ring>(new ecoaConsole_Ring{});
}

// Everything waiting, taken in batches as the writer takes it.
std::string takeAll(ecoaConsole_Ring* ring) {
    std::string all;
    std::vector<char> batch(ECOA_CONSOLE_MAX_RECORD);
    while (size_t n = ecoaConsole__Take(ring, batch.data(), batch.size())) {
        all.append(batch.data(), n);
    }
    return all;
}

std::string record(char fill, size_t length) {
    std::string r(length, fill);
    if (length > 0) {
        r.back() = '\n';
    }
    return r;
}

TEST(ConsoleRing, RecordsOfEverySizeComeOutWholeAndInOrder) {
    auto ring = emptyRing();
    const size_t slot = ECOA_CONSOLE_SLOT_BYTES;
    // Around the slot size, several slots, the longest record, and the bell.
    const std::vector<size_t> lengths = {
        1, slot - 1, slot, slot + 1, 2 * slot, 2 * slot + 1, 500, ECOA_CONSOLE_MAX_RECORD, 1};
    for (int lap = 0; lap < 20; ++lap) {  // far round the ring: every wrap of it
        std::string lapText;
        for (size_t i = 0; i < lengths.size(); ++i) {
            const std::string r = record(static_cast<char>('a' + (lap + i) % 26), lengths[i]);
            ASSERT_TRUE(ecoaConsole__Put(ring.get(), r.data(), r.size())) << lengths[i];
            lapText += r;
        }
        EXPECT_EQ(takeAll(ring.get()), lapText) << "lap " << lap;
    }
    EXPECT_FALSE(ecoaConsole__Waiting(ring.get()));
    EXPECT_EQ(ecoaConsole__Take_Lost(ring.get()), 0u);
}

TEST(ConsoleRing, AFullRingDropsWholeRecordsAndCountsThem) {
    auto ring = emptyRing();
    // Records of two slots each: the ring holds exactly half its slot count.
    const size_t length = ECOA_CONSOLE_SLOT_BYTES + 10;
    std::string kept;
    uint32_t refused = 0;
    for (int i = 0; i < 1000; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%05d", i);
        std::string r = record('x', length);
        r.replace(0, 5, text);
        if (ecoaConsole__Put(ring.get(), r.data(), r.size())) {
            kept += r;
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(kept.size(), ECOA_CONSOLE_SLOTS / 2 * length) << "the ring filled to its last slot";
    EXPECT_EQ(refused, 1000u - ECOA_CONSOLE_SLOTS / 2);
    // A record too long for the ring's largest is dropped whatever the room.
    const std::string tooLong = record('y', ECOA_CONSOLE_MAX_RECORD + 1);
    EXPECT_FALSE(ecoaConsole__Put(ring.get(), tooLong.data(), tooLong.size()));
    EXPECT_EQ(ecoaConsole__Take_Lost(ring.get()), refused + 1);
    EXPECT_EQ(ecoaConsole__Take_Lost(ring.get()), 0u) << "the count is taken once";

    EXPECT_EQ(takeAll(ring.get()), kept) << "the first records, whole, in order";
    const std::string after = record('z', 50);
    EXPECT_TRUE(ecoaConsole__Put(ring.get(), after.data(), after.size())) << "room again";
    EXPECT_EQ(takeAll(ring.get()), after);
}

TEST(ConsoleRing, ARecordThatDoesNotFitTheBatchWaitsForTheNext) {
    auto ring = emptyRing();
    const std::string first = record('a', 100);
    const std::string second = record('b', 300);
    ecoaConsole__Put(ring.get(), first.data(), first.size());
    ecoaConsole__Put(ring.get(), second.data(), second.size());
    std::vector<char> batch(ECOA_CONSOLE_MAX_RECORD);
    EXPECT_EQ(ecoaConsole__Take(ring.get(), batch.data(), 200), first.size());
    EXPECT_TRUE(ecoaConsole__Waiting(ring.get()));
    EXPECT_EQ(takeAll(ring.get()), second);
}

// Producers race for slots while the consumer takes: every record comes out
// whole, each producer's in its own order, and what is not there was counted.
TEST(ConsoleRing, ProducersAgainstOneConsumerLoseNothingUncounted) {
    auto ring = emptyRing();
    constexpr int kProducers = 4;
    constexpr int kRecords = 20000;
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kRecords; ++i) {
                char text[300];
                // Lengths of one to three slots, by record.
                const int pad = (i * 37) % 250;
                const int n = std::snprintf(text, sizeof text, "%d %06d %*s\n", p, i, pad, "");
                ecoaConsole__Put(ring.get(), text, static_cast<size_t>(n));
            }
            running.fetch_sub(1);
        });
    }
    std::string out;
    std::vector<char> batch(ECOA_CONSOLE_MAX_RECORD);
    while (running.load() > 0 || ecoaConsole__Waiting(ring.get())) {
        out.append(batch.data(), ecoaConsole__Take(ring.get(), batch.data(), batch.size()));
    }
    for (auto& t : producers) {
        t.join();
    }
    out += takeAll(ring.get());

    int next[kProducers] = {};
    uint32_t seen = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a partial record at the end";
        const std::string line = out.substr(start, end - start);
        int p = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &p, &i), 2) << line;
        ASSERT_TRUE(p >= 0 && p < kProducers) << line;
        EXPECT_GE(i, next[p]) << "producer " << p << " out of order";
        EXPECT_EQ(line.size(), static_cast<size_t>(9 + (i * 37) % 250)) << "not whole: " << line;
        next[p] = i + 1;
        ++seen;
        start = end + 1;
    }
    EXPECT_EQ(seen + ecoaConsole__Take_Lost(ring.get()),
              static_cast<uint32_t>(kProducers * kRecords));
}

}  // namespace
