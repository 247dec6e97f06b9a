// The raw data behind the benchmark table, for the report that plots it
// (bench/performance-report): every timed key by program and condition, and
// the lock's resident memory over the hostile reassembly run. Kept in memory
// while the rounds run and written once at the end, one JSON object a line:
//
//   bench::addKeySamples("pdTumblerix", round, station.samples);
//   bench::addMemoryTrace(round, trace, bench::reassemblyBoundMiB());
//   bench::writeData("tumblerix-bench-data.jsonl");
//
//   {"kind":"keys","series":"pdTumblerix","round":1,"us":[36.9,...]}
//   {"kind":"memory","round":1,"boundMiB":4.31,"slots":[0,64,...],"grownKiB":[0,80,...]}
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

// Resident memory growth over a hostile run: (reassembly slots filled so
// far, KiB grown since the run began), in the order taken.
using MemoryTrace = std::vector<std::pair<int, long>>;

// Keeps one round's key-to-display samples (µs) of one program and condition.
void addKeySamples(const std::string& series, int round, const std::vector<double>& us);

// Keeps one round's memory trace, with the bound it is held against.
void addMemoryTrace(int round, const MemoryTrace& trace, double boundMiB);

// Writes everything kept to `path`; false (with a line on standard error)
// when it cannot be written.
bool writeData(const std::string& path);

}  // namespace bench
