// The rows of the benchmark table, in their printed order: each figure's
// name, unit, goal and baseline, and the names of the measurements of a
// round that its value and its baseline come from. A round's measurements
// are a map from those names to numbers; what a round could not measure is
// absent, and a row takes a round only when its value and its baseline are
// both there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench_table.h"

namespace bench {

using Measurements = std::map<std::string, double>;

struct Row {
    Figure figure;         // what the table prints, the rounds' values gathered in it
    std::string value;     // the measurement the value comes from
    std::string baseline;  // the measurement its baseline comes from; empty: none
    double divisor = 1;    // both are divided by it (the in-process nanoseconds shown in µs)
};

// Every row, in order; `keysPerRound` is the number of timed keys and
// warm-up keys a lock takes in one round, named in the memory row.
std::vector<Row> benchRows(int keysPerRound);

// Adds one round's measurements to every row they complete.
void addRound(std::vector<Row>& rows, const Measurements& round);

// The figures of the rows, for printTable.
std::vector<Figure> figures(const std::vector<Row>& rows);

}  // namespace bench
