// One run of tumblerix-bench-inproc, the in-process benchmarks of the
// runtime's hot paths: it writes one "name value" line per measured side to
// the file named by TUMBLERIX_BENCH_RESULTS.
#pragma once

#include <map>
#include <string>

namespace bench {

// Runs `program` once and gives its figures by name (nanoseconds per
// operation, or the counted figure); empty when it could not run. Its own
// report is appended to `logPath`, with a line on standard error when it
// failed.
std::map<std::string, double> runInproc(const std::string& program, const std::string& logPath);

}  // namespace bench
