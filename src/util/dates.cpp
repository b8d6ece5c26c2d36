// HTTP dates: writing RFC 1123 dates, reading the three forms HTTP allows,
// UTC conversion, and the day-name bits of day/time windows.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "quib/log.h"
#include "util/text.h"

namespace {

constexpr const char *kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr long long kSecondsPerMinute = 60;
constexpr long long kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr long long kSecondsPerDay = 24 * kSecondsPerHour;
constexpr int kMonthsPerYear = 12;
constexpr int kTmYearBase = 1900;            // struct tm counts years from 1900
// A two-digit year (RFC 850 dates) from this one on is 19xx, below it 20xx.
constexpr int kTwoDigitPivot = 70;
constexpr long long kDaysPerEra = 146097;    // the Gregorian calendar repeats every 400 years
constexpr long long kEpochFromMarch0 = 719468;  // 1970-01-01 counted from 0000-03-01

// Days from 1970-01-01 to day 1 of `month` (1-12) of `year`, proleptic
// Gregorian.  The year is counted from March so that the leap day ends it.
long long days_from_civil(long long year, int month)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long year_of_era = year - era * 400;
    const long long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * kDaysPerEra + day_of_era - kEpochFromMarch0;
}

// The UTC time of a broken-down time, out-of-range fields carried like the
// C library does; no shared state, so any thread may call it.
long long utc_seconds(const struct tm &tm)
{
    long long year = static_cast<long long>(tm.tm_year) + kTmYearBase + tm.tm_mon / kMonthsPerYear;
    int month = tm.tm_mon % kMonthsPerYear;
    if (month < 0) {
        month += kMonthsPerYear;
        --year;
    }
    const long long days = days_from_civil(year, month + 1) + tm.tm_mday - 1;
    return days * kSecondsPerDay + tm.tm_hour * kSecondsPerHour + tm.tm_min * kSecondsPerMinute + tm.tm_sec;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

// Decimal value of the leading digits of `w`, which are consumed.  Saturates
// instead of overflowing on absurdly long numbers.
int take_number(std::string_view &w)
{
    long long v = 0;
    size_t i = 0;
    for (; i < w.size() && is_digit(w[i]); ++i)
        if (v < 100000000) v = v * 10 + (w[i] - '0');
    w.remove_prefix(i);
    return static_cast<int>(v);
}

// The three accepted forms share one state machine.  Words are fed in order;
// a word may be handed on in parts where a '-' separates fields.
class DateParser {
public:
    enum class Result { more, done, fail_quiet, fail_logged };

    Result feed(std::string_view w)
    {
        for (;;) {
            switch (state_) {
            case State::weekday: return weekday(w);
            case State::day:
                if (Result r = day(w); r != Result::more || w.empty()) return r;
                break;                      // rest after '-' goes on at once
            case State::month:
                if (Result r = month(w); r != Result::more || w.empty()) return r;
                break;
            case State::year: return year(w);
            case State::time: return clock(w);
            }
        }
    }

    struct tm broken_down() const
    {
        struct tm tm{};
        tm.tm_sec = sec_;
        tm.tm_min = min_;
        tm.tm_hour = hour_;
        tm.tm_mday = day_;
        tm.tm_mon = month_;
        tm.tm_year = year_ == -1 ? -1 : year_ - kTmYearBase;
        tm.tm_wday = weekday_;
        tm.tm_isdst = 0;
        return tm;
    }

private:
    enum class State { weekday, day, month, year, time };

    Result weekday(std::string_view w)
    {
        if (w.size() < 3) return Result::fail_logged;
        switch (lower(w[2])) {
        case 'n': weekday_ = (w[0] == 's' || w[0] == 'S') ? 0 : 1; break;
        case 'e': weekday_ = 2; break;
        case 'd': weekday_ = 3; break;
        case 'u': weekday_ = 4; break;
        case 'i': weekday_ = 5; break;
        case 't': weekday_ = 6; break;
        default: return Result::fail_logged;
        }
        rfc_ = w.find(',') != std::string_view::npos;
        state_ = rfc_ ? State::day : State::month;
        return Result::more;
    }

    // Leaves in `w` what is handed on to the next state (empty when the
    // word is used up).
    Result day(std::string_view &w)
    {
        day_ = take_number(w);
        if (day_ == 0) return Result::fail_logged;
        if (!rfc_) {
            if (!w.empty()) return Result::fail_quiet;
            state_ = State::time;
            return Result::more;
        }
        state_ = State::month;
        if (w.empty()) return Result::more;
        if (w[0] != '-') return Result::fail_quiet;
        w.remove_prefix(1);
        return Result::more;
    }

    Result month(std::string_view &w)
    {
        if (w.size() < 3) return Result::fail_logged;
        switch (lower(w[2])) {
        case 'n': if (w[1] == 'a') month_ = 0; else if (w[1] == 'u') month_ = 5; break;
        case 'b': month_ = 1; break;
        case 'r': if (w[1] == 'a') month_ = 2; else if (w[1] == 'p') month_ = 3; break;
        case 'y': month_ = 4; break;
        case 'l': month_ = 6; break;
        case 'g': month_ = 7; break;
        case 'p': month_ = 8; break;
        case 't': month_ = 9; break;
        case 'v': month_ = 10; break;
        case 'c': month_ = 11; break;
        default: return Result::fail_logged;
        }
        w.remove_prefix(3);
        state_ = rfc_ ? State::year : State::day;
        if (!w.empty() && w[0] == '-') w.remove_prefix(1);
        else w = {};                            // the rest of the word is ignored
        return Result::more;
    }

    Result year(std::string_view w)
    {
        if (w.empty() || (!rfc_ && !is_digit(w[0]))) return Result::more;
        size_t chars = w.size();
        year_ = take_number(w);
        if (year_ == 0) return Result::fail_logged;
        // A two-digit year (RFC 850 dates): 70-99 are 19xx, the rest 20xx,
        // so current dates are not read as a century ago.
        if (chars <= 2) year_ += year_ >= kTwoDigitPivot ? kTmYearBase : kTmYearBase + 100;
        if (!rfc_) return Result::done;
        state_ = State::time;
        return Result::more;
    }

    Result clock(std::string_view w)
    {
        hour_ = min_ = sec_ = 0;
        hour_ = take_number(w);
        if (!w.empty()) w.remove_prefix(1);
        min_ = take_number(w);
        if (!w.empty()) w.remove_prefix(1);
        sec_ = take_number(w);
        if (rfc_) return Result::done;
        state_ = State::year;
        return Result::more;
    }

    State state_ = State::weekday;
    bool rfc_ = false;
    int weekday_ = -1, day_ = -1, month_ = -1, year_ = -1;
    int hour_ = -1, min_ = -1, sec_ = -1;
};

}  // namespace

extern "C" int mk1123time(time_t t, char *buf, int len)
{
    if (!buf || len <= 0) return 1;
    char text[80] = "";
    struct tm tm;
    if (gmtime_r(&t, &tm) && tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 &&
        tm.tm_mon < 12 && tm.tm_year <= INT_MAX - kTmYearBase) {
        snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
                 tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + kTmYearBase, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
    }
    // Bounded copy that always leaves a terminated text.
    size_t n = strnlen(text, static_cast<size_t>(len) - 1);
    memcpy(buf, text, n);
    memset(buf + n, 0, static_cast<size_t>(len) - n);
    return 1;
}

extern "C" time_t tm_to_time(struct tm *tm, time_t *result)
{
    if (!tm) return -1;
    time_t t = static_cast<time_t>(utc_seconds(*tm));
    // The fields come back normalized, as the C library's conversion leaves them.
    struct tm normal;
    if (!gmtime_r(&t, &normal)) t = -1;
    else *tm = normal;
    if (result) *result = t;
    return t;
}

extern "C" int http_date(const char *date, time_t *result)
{
    if (!date || !result) return -1;
    std::string_view text(date);
    DateParser parser;
    DateParser::Result r = DateParser::Result::more;
    size_t i = 0;
    while (r == DateParser::Result::more) {
        while (i < text.size() && quib::is_blank(text[i])) ++i;
        if (i == text.size()) break;            // words ran out: use what we have
        size_t end = i;
        while (end < text.size() && !quib::is_blank(text[end])) ++end;
        r = parser.feed(text.substr(i, end - i));
        i = end;
    }
    if (r == DateParser::Result::fail_logged)
        my_xlog(LOG_INFO | LOG_DBG, "http_date(): Unparsable date: %s\n", date);
    if (r == DateParser::Result::fail_logged || r == DateParser::Result::fail_quiet) return -1;
    struct tm tm = parser.broken_down();
    tm_to_time(&tm, result);
    return 0;
}

extern "C" unsigned char day_bit(const char *name)
{
    if (!name) return DAY_NONE;
    for (int d = 0; d < 7; ++d)
        if (strcasecmp(name, kDayNames[d]) == 0) return static_cast<unsigned char>(1u << d);
    if (strcasecmp(name, "all") == 0) return DAY_ALL;
    return DAY_NONE;
}
