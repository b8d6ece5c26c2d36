// Day/time windows (denytime, expiretime, time ACLs) against a moment.
#include <ctime>

#include "acl/acl_match.h"

namespace {
bool has_day(const denytime *w, int weekday) { return (w->days >> weekday) & 1; }
}  // namespace

extern "C" int window_matches_at(const denytime *w, int weekday, int minute) {
    if (!w || weekday < 0 || weekday > 6) return 0;
    if (!has_day(w, weekday)) return 0;
    if (w->start_minute < w->end_minute)
        return minute >= w->start_minute && minute <= w->end_minute ? 1 : 0;
    // Over midnight (or start equal to end): the day itself must be in the
    // set; its evening part always matches, its morning part only when the
    // day before is in the set too.
    if (minute >= w->start_minute) return 1;
    const int day_before = (weekday + 6) % 7;
    return has_day(w, day_before) && minute <= w->end_minute ? 1 : 0;
}

extern "C" int window_matches(const denytime *w, time_t when) {
    struct tm local {};
    if (!localtime_r(&when, &local)) return 0;
    return window_matches_at(w, local.tm_wday, local.tm_hour * 60 + local.tm_min);
}
