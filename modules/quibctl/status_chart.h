// The small line charts of the status page, drawn as inline SVG.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qbctl {

// One chart: each series is (label, colour, values per point); x runs over
// the last hour, the points at times xs.  Values are scaled to the largest;
// unit "B" shows it as bytes in a fitting unit.
struct ChartSeries {
    std::string            label;
    std::string            colour;
    std::vector<double>    values;
};
std::string svg_chart(const std::string &title, const std::string &unit, time_t now,
                      const std::vector<time_t> &xs, const std::vector<ChartSeries> &series);

}  // namespace qbctl
