// Medians, ratios and the printed table of a benchmark run.
#include "bench_table.h"

#include <algorithm>
#include <utility>

namespace bench {

// Works on a copy, because callers pair values with baselines by round index and sorting in place
// would break the pairs. For {3, 1, 2, 10} the sorted middle two are 2 and 3, giving 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

namespace {

std::string number(double value) {
    char text[32];
    // Precision shrinks as the value grows: 4.308 prints as 4.31, 36.94 as 36.9 and 120.4 as 120.
    // Whole numbers print without decimals, so a goal of 2 reads as 2.
    if (value >= 100 || value == static_cast<double>(static_cast<long>(value))) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else if (value >= 10) {
        std::snprintf(text, sizeof text, "%.1f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

std::string withUnit(double value, const std::string& unit) {
    return unit.empty() ? number(value) : number(value) + " " + unit;
}

std::string goalText(const Figure& f) {
    switch (f.kind) {
        case Goal::Ratio:
            return "<= " + number(f.goal) + "x";
        case Goal::RatioAtLeast:
            return ">= " + number(f.goal) + "x";
        case Goal::AtMost:
            return "<= " + withUnit(f.goal, f.unit);
        case Goal::Report:
            break;
    }
    return "report";
}

// For a figure with a baseline: the round whose ratio is the median one
// (the lower of the two middle ones for an even count), or -1.
int medianRound(const Figure& f) {
    std::vector<std::pair<double, int>> r;
    for (size_t i = 0; i < f.values.size() && i < f.baseline.size(); ++i) {
        // A round without a positive baseline has no usable ratio and is left out. The pair keeps
        // the original index, so the result still points into values and baseline.
        if (f.baseline[i] > 0) {
            r.emplace_back(f.values[i] / f.baseline[i], static_cast<int>(i));
        }
    }
    if (r.empty()) {
        return -1;
    }
    std::sort(r.begin(), r.end());
    // Four ratios 1.2, 0.9, 1.5, 1.1 sort to 0.9, 1.1, 1.2, 1.5; index (4 - 1) / 2 = 1 picks 1.1,
    // which is round index 3. Taking a real round, not a mean of two, lets the table show a value
    // and baseline that were measured together.
    return r[(r.size() - 1) / 2].second;
}

}  // namespace

void printTable(FILE* to, const std::vector<Figure>& figures) {
    std::fprintf(to, "| Figure | Value | Baseline | Baseline value | Ratio | Goal | Met |\n");
    std::fprintf(to, "|---|---:|---|---:|---:|---|---|\n");
    for (const Figure& f : figures) {
        int round = medianRound(f);
        // Without a usable round the value falls back to the plain median, and the baseline and
        // ratio cells stay empty.
        double value = round >= 0 ? f.values[round] : median(f.values);
        double ratio = round >= 0 ? f.values[round] / f.baseline[round] : 0;
        std::string valueText = f.values.empty() ? f.note : withUnit(value, f.unit);
        std::string base = round >= 0 ? withUnit(f.baseline[round], f.unit) : "";
        std::string ratioText = round >= 0 ? number(ratio) + "x" : "";
        // Stays empty for a report, and for a goal whose measurements are absent. The comparisons
        // below use unrounded numbers, so a ratio of 1.004 prints as 1.00x yet misses a goal of 1.
        std::string met = "";
        if (f.kind == Goal::Ratio && round >= 0) {
            met = ratio <= f.goal ? "yes" : "no";
        } else if (f.kind == Goal::RatioAtLeast && round >= 0) {
            met = ratio >= f.goal ? "yes" : "no";
        } else if (f.kind == Goal::AtMost && !f.values.empty()) {
            met = value <= f.goal ? "yes" : "no";
        }
        std::fprintf(to, "| %s | %s | %s | %s | %s | %s | %s |\n", f.name.c_str(),
                     valueText.c_str(), f.baselineName.c_str(), base.c_str(), ratioText.c_str(),
                     goalText(f).c_str(), met.c_str());
    }
}

}  // namespace bench
