// Small text pieces of the status page: HTML escaping and figures.
#pragma once

#include <cstdio>
#include <string>

namespace qbctl {

// Double quotes are replaced too, so the result also fits inside a double-quoted attribute, but
// not a single-quoted one.
inline std::string esc(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string bytes_text(double b) {
    static const char *const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // 1536 becomes "1.5 KB"; the unit stops at TB, so larger values just grow in number.
    while (b >= 1024 && u < 4) {
        b /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", b, kUnits[u]);
    return text;
}

inline std::string number_text(double v) {
    char text[32];
    // 250.4 gives "250", 12.5 keeps its decimal; testing 100 first spares huge values the integer
    // cast.
    if (v >= 100 || v == static_cast<long long>(v)) std::snprintf(text, sizeof text, "%.0f", v);
    else std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace qbctl
