// Day/time windows of `expiretime`, `denytime` and `time` ACLs.
#include <cstdio>
#include <cstdlib>

#include "config/acl_build.h"
#include "quib/log.h"

namespace quib::acl {

namespace {
// The order matters: position i becomes bit 1 << i, so "sun" is 1 and "sat" is 64.
constexpr const char *kDayNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

int day_index(std::string_view name) {
    const std::string l = lower(name);
    for (int i = 0; i < 7; ++i)
        if (l == kDayNames[i]) return i;
    return -1;
}

// HHMM:HHMM -> minutes of the day; false unless two numbers around ':'.
bool parse_timespec(const std::string &spec, int *from, int *to, int *start, int *end) {
    char tail = 0;
    // The extra %c detects trailing text: "0830:1730" converts two items, "0830:1730x" three. The
    // numbers are then split by hundreds, so 830 becomes 8 * 60 + 30 = 510 and 1730 becomes 1050.
    if (std::sscanf(spec.c_str(), "%d:%d%c", from, to, &tail) != 2) return false;
    *start = (*from / 100) * 60 + *from % 100;
    *end = (*to / 100) * 60 + *to % 100;
    return true;
}
}  // namespace

int day_bits_of(std::string_view name) {
    if (lower(name) == "all") return DAY_ALL;
    const int i = day_index(name);
    return i < 0 ? -1 : 1 << i;
}

int day_range_bits(std::string_view from, std::string_view to) {
    const int f = day_index(from), t = day_index(to);
    if (f < 0 || t < 0) return -1;
    int bits = 0;
    // Walks forward and wraps after Saturday: "fri" to "mon" sets bits 5, 6, 0 and 1, which is 99.
    // Testing after the bit is set makes a range from a day to itself yield that one day.
    for (int i = f;; i = (i + 1) % 7) {
        bits |= 1 << i;
        if (i == t) break;
    }
    return bits;
}

// The last word is the time span; the words before it hold days or day:day ranges separated by
// commas. Null means only that the allocation failed, as bad text still returns a window, with its
// days at 0.
denytime *make_window(const std::vector<std::string> &words) {
    auto *w = alloc_record<denytime>("make_window(): 1");
    if (!w || words.empty()) return w;
    int days = 0;
    bool ok = true;
    for (size_t i = 0; ok && i + 1 < words.size(); ++i) {
        std::string_view spec(words[i]);
        while (ok) {
            const size_t comma = spec.find(',');
            const std::string_view part = spec.substr(0, comma);
            // Empty parts are skipped, so "mon,,tue" reads like "mon,tue".
            if (!part.empty()) {
                const size_t colon = part.find(':');
                int bits;
                if (colon != std::string_view::npos) {
                    const std::string f(part.substr(0, colon)), t(part.substr(colon + 1));
                    verb_printf("string_to_days(): Day interval from: '%s' to '%s'\n", f.c_str(),
                                t.c_str());
                    bits = day_range_bits(f, t);
                } else {
                    const std::string d(part);
                    verb_printf("string_to_days(): Day: '%s'\n", d.c_str());
                    bits = day_bits_of(d);
                }
                if (bits < 0) {
                    verb_printf("string_to_days(): Wrong daytime\n");
                    ok = false;
                    break;
                }
                days |= bits;
            }
            if (comma == std::string_view::npos) break;
            spec.remove_prefix(comma + 1);
        }
    }
    if (!ok) return w;   // empty day set: never matches
    int from = 0, to = 0;
    if (!parse_timespec(words.back(), &from, &to, &w->start_minute, &w->end_minute)) {
        verb_printf("Wrong timespec: %s\n", words.back().c_str());
        w->start_minute = w->end_minute = 0;
        return w;
    }
    verb_printf("string_to_days(): %.4d-%.4d\n", from, to);
    // Stored last, once both the days and the times have parsed, so a window refused halfway keeps
    // its empty day set.
    w->days = days;
    return w;
}

void free_windows(denytime *w) {
    while (w) {
        denytime *next = w->next;
        xfree(w);
        w = next;
    }
}

}  // namespace quib::acl
