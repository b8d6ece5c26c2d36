/*
 * Draws one chart as a string of inline SVG: title and maximum on top, the lines in the middle,
 * time labels and legend below. All series share one vertical scale, set by the largest value
 * among them, and one time axis ending at now. Two small functions turn a time and a value into
 * coordinates, and the lines and dots both go through them.
 */
#include "status_chart.h"

#include <algorithm>
#include <cstdio>

#include "report.h"
#include "status_text.h"

namespace qbctl {

namespace {

// The plot area runs from x 8 to 332 and from y 22 to 116; the margins above and below hold the
// texts and the legend.
constexpr int kChartWidth = 340, kChartHeight = 150;
constexpr int kLeft = 8, kRight = kChartWidth - 8, kTop = 22, kBottom = kChartHeight - 34;

std::string format_point(double x, double y) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f,%.1f", x, y);
    return text;
}

}  // namespace

std::string svg_chart(const std::string &title, const std::string &unit, time_t now,
                      const std::vector<time_t> &xs, const std::vector<ChartSeries> &series) {
    double top = 0;
    for (const ChartSeries &s : series)
        for (double v : s.values) top = std::max(top, v);
    // With no values or none above zero, a scale of 1 avoids dividing by zero and puts the points
    // on the base line.
    if (top <= 0) top = 1;
    const double span = 3600;
    auto x_of = [&](time_t t) {
        // Points older than an hour stick to the left edge and points later than now to the right
        // one. An age of 1800 seconds lands in the middle, at 332 - 324 / 2 = 170.
        const double age = std::clamp(static_cast<double>(now - t), 0.0, span);
        return kRight - (kRight - kLeft) * age / span;
    };
    // SVG's y grows downwards, so the value is subtracted from the bottom: the maximum lands at
    // 22, half of it at 69. Negative values are drawn as 0.
    auto y_of = [&](double v) { return kBottom - (kBottom - kTop) * std::max(v, 0.0) / top; };
    std::string out = "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
                      "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) +
                      "\" role=\"img\"><title>" + esc(title) + "</title>";
    appendf(out, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#fafafa\"/>", kChartWidth, kChartHeight);
    appendf(out, "<text x=\"%d\" y=\"14\" font-size=\"12\" font-weight=\"bold\">%s</text>", kLeft, esc(title).c_str());
    // Unit "B": bytes, shown in the unit that suits the largest value.
    const std::string top_text = unit == "B" ? bytes_text(top)
                                             : number_text(top) + (unit.empty() ? "" : " " + unit);
    appendf(out, "<text x=\"%d\" y=\"14\" font-size=\"11\" text-anchor=\"end\">max %s</text>", kRight,
            esc(top_text).c_str());
    appendf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>", kLeft, kBottom, kRight, kBottom);
    appendf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\"/>", kLeft, kTop, kRight, kTop);
    appendf(out, "<text x=\"%d\" y=\"%d\" font-size=\"10\">-60 min</text>", kLeft, kBottom + 12);
    appendf(out, "<text x=\"%d\" y=\"%d\" font-size=\"10\" text-anchor=\"end\">now</text>", kRight, kBottom + 12);
    int legend_x = kLeft;
    for (const ChartSeries &s : series) {
        // Values and times are paired by index, and the surplus of the longer list is ignored.
        const size_t n = std::min(s.values.size(), xs.size());
        // A line needs two points, so a single one is drawn as a dot.
        if (n == 1) {
            appendf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>", x_of(xs[0]),
                    y_of(s.values[0]), s.colour.c_str());
        } else if (n > 1) {
            out += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + s.colour + "\" points=\"";
            for (size_t i = 0; i < n; ++i) {
                if (i) out += ' ';
                out += format_point(x_of(xs[i]), y_of(s.values[i]));
            }
            out += "\"/>";
        }
        // The latest value stands out, also where the line is still short.
        if (n > 1)
            appendf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>", x_of(xs[n - 1]),
                    y_of(s.values[n - 1]), s.colour.c_str());
        appendf(out, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>", legend_x, kBottom + 18,
                s.colour.c_str());
        appendf(out, "<text x=\"%d\" y=\"%d\" font-size=\"11\">%s</text>", legend_x + 14, kBottom + 27,
                esc(s.label).c_str());
        // Estimates the label's width at 6 pixels a byte, plus 14 for the colour box and 10 as a
        // gap: a label of 4 letters moves the next entry by 48.
        legend_x += 24 + static_cast<int>(s.label.size()) * 6;
    }
    out += "</svg></figure>\n";
    return out;
}

}  // namespace qbctl
