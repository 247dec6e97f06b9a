// The benchmark's raw data as JSON lines.
#include "bench_data.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_line.h"

namespace bench {

namespace {

// The one store that both add functions append to and writeData reads back in the same order. As a
// function-local static it is built at the first call, before anything can use it.
std::vector<std::string>& lines() {
    static std::vector<std::string> kept;
    return kept;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string numbers(const std::vector<double>& values) {
    std::string json = "[";
    // The comma goes before each value but the first, so {36.9, 40} becomes [36.90,40.00] and no
    // values give [].
    for (size_t i = 0; i < values.size(); ++i) {
        json += (i == 0 ? "" : ",") + number(values[i]);
    }
    return json + "]";
}

}  // namespace

void addKeySamples(const std::string& series, int round, const std::vector<double>& us) {
    support::JsonLine line;
    line.add("kind", "keys").add("series", series).add("round", static_cast<long long>(round));
    lines().push_back(line.addRaw("us", numbers(us)).text());
}

void addMemoryTrace(int round, const MemoryTrace& trace, double boundMiB) {
    std::vector<double> slots, grown;
    for (const auto& [filled, kib] : trace) {
        slots.push_back(filled);
        grown.push_back(static_cast<double>(kib));
    }
    support::JsonLine line;
    line.add("kind", "memory").add("round", static_cast<long long>(round));
    line.addRaw("boundMiB", number(boundMiB));
    lines().push_back(
        line.addRaw("slots", numbers(slots)).addRaw("grownKiB", numbers(grown)).text());
}

bool writeData(const std::string& path) {
    FILE* to = std::fopen(path.c_str(), "w");
    bool ok = to != nullptr;
    for (size_t i = 0; ok && i < lines().size(); ++i) {
        ok = std::fprintf(to, "%s\n", lines()[i].c_str()) > 0;
    }
    // fclose writes out what stdio still buffers, so a full disk may show only here. The file is
    // closed after a failed write as well.
    if (to != nullptr && std::fclose(to) != 0) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "tumblerix-bench: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
    }
    return ok;
}

}  // namespace bench
