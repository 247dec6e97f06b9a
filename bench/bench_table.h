// The one table that the benchmark run prints: each figure with its median
// over the rounds, the baseline measured beside it in the same rounds, their
// ratio and the goal it is held against. Goals are reported, never enforced.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

enum class Goal {
    Ratio,         // the figure over its baseline must stay at or below `goal`
    RatioAtLeast,  // the figure over its baseline must reach `goal` at least
    AtMost,        // the figure itself must stay at or below `goal`
    Report,        // shown, held against nothing
};

struct Figure {
    std::string name;
    std::string unit;  // of the figure and its baseline
    Goal kind = Goal::Report;
    double goal = 0;
    std::string baselineName;      // empty: the figure has no baseline
    std::vector<double> values;    // one per round
    std::vector<double> baseline;  // one per round, measured in the same round
    std::string note;              // shown in place of values when none were taken
};

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
double median(std::vector<double> values);

// Prints the table in Markdown, so the README can hold it as it is. A
// figure with a baseline shows the round whose ratio is the median of the
// rounds' ratios, with that round's value and baseline: figure and baseline
// of one round ran side by side under the same machine load, while the load
// may differ from round to round. Any other figure shows its median.
void printTable(FILE* to, const std::vector<Figure>& figures);

}  // namespace bench
