// Medians, ratios and the printed table of a benchmark run.
#include "bench_table.h"

#include <algorithm>

namespace bench {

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
    if (value != 0 && (value >= 100 || value == static_cast<long>(value))) {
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

std::vector<double> ratios(const Figure& f) {
    std::vector<double> r;
    for (size_t i = 0; i < f.values.size() && i < f.baseline.size(); ++i) {
        if (f.baseline[i] > 0) {
            r.push_back(f.values[i] / f.baseline[i]);
        }
    }
    return r;
}

std::string goalText(const Figure& f) {
    switch (f.kind) {
        case Goal::Ratio:
            return "<= " + number(f.goal) + "x";
        case Goal::AtMost:
            return "<= " + withUnit(f.goal, f.unit);
        case Goal::Report:
            break;
    }
    return "report";
}

}  // namespace

void printTable(FILE* to, const std::vector<Figure>& figures) {
    std::fprintf(to, "| Figure | Median | Baseline | Baseline median | Ratio | Goal | Met |\n");
    std::fprintf(to, "|---|---:|---|---:|---:|---|---|\n");
    for (const Figure& f : figures) {
        std::string value = f.values.empty() ? f.note : withUnit(median(f.values), f.unit);
        std::string base = f.baseline.empty() ? "" : withUnit(median(f.baseline), f.unit);
        std::vector<double> r = ratios(f);
        std::string ratio = r.empty() ? "" : number(median(r)) + "x";
        std::string met = "";
        if (!f.values.empty()) {
            if (f.kind == Goal::Ratio && !r.empty()) {
                met = median(r) <= f.goal ? "yes" : "no";
            } else if (f.kind == Goal::AtMost) {
                met = median(f.values) <= f.goal ? "yes" : "no";
            }
        }
        std::fprintf(to, "| %s | %s | %s | %s | %s | %s | %s |\n", f.name.c_str(), value.c_str(),
                     f.baselineName.c_str(), base.c_str(), ratio.c_str(), goalText(f).c_str(),
                     met.c_str());
    }
}

}  // namespace bench
