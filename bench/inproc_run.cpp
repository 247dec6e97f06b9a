// The in-process benchmarks as a child process: figures through a file,
// report through a pipe.
#include "inproc_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "child_process.h"

namespace bench {

std::map<std::string, double> runInproc(const std::string& program, const std::string& logPath) {
    std::map<std::string, double> results;
    char resultsPath[] = "/tmp/tumblerix-bench-XXXXXX";
    int fd = mkstemp(resultsPath);
    if (fd < 0) {
        return results;
    }
    close(fd);
    support::ChildProcess inproc;
    inproc.consoleToPipe();
    inproc.environment("TUMBLERIX_BENCH_RESULTS", resultsPath);
    const bool started = inproc.start(program, {"--benchmark_min_time=0.3"});
    // Read in windows of a second, so that the measured program, on this
    // CPU, is woken for nothing but its own lines.
    while (started && inproc.running()) {
        inproc.collect(std::chrono::seconds(1));
    }
    const int status = started ? inproc.waitExit(std::chrono::seconds(1)) : -1;
    if (std::FILE* log = std::fopen(logPath.c_str(), "a")) {
        std::fwrite(inproc.output().data(), 1, inproc.output().size(), log);
        std::fclose(log);
    }
    if (status != 0) {
        std::fprintf(stderr, "tumblerix-bench: in-process benchmarks failed, see %s\n",
                     logPath.c_str());
    }
    std::ifstream in(resultsPath);
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        results[name] = value;
    }
    unlink(resultsPath);
    return results;
}

}  // namespace bench
