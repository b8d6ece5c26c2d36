#include "util/http_date_exact.h"

#include <array>

namespace quib {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr long long kSecondsPerDay = 86400;

// Reads the grammar's pieces off the front of the text; every reader fails
// without consuming when the next characters are not what it wants.
class Cursor {
public:
    explicit Cursor(std::string_view text) : rest_(text) {}

    bool literal(std::string_view word) {
        if (rest_.substr(0, word.size()) != word) return false;
        rest_.remove_prefix(word.size());
        return true;
    }

    // Exactly `count` digits.
    bool digits(size_t count, int *value) {
        if (rest_.size() < count) return false;
        int v = 0;
        for (size_t i = 0; i < count; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        rest_.remove_prefix(count);
        *value = v;
        return true;
    }

    template <size_t N> bool one_of(const std::array<std::string_view, N> &words, int *index) {
        for (size_t i = 0; i < N; ++i)
            if (literal(words[i])) {
                *index = static_cast<int>(i);
                return true;
            }
        return false;
    }

    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
    constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leap(year) ? 29 : kDaysIn[month];
}

// Days from 1970-01-01 to the first of `month` (0-11) of `year`.
long long days_to(long long year, int month) {
    year -= month < 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month >= 2 ? month - 2 : month + 10) + 2) / 5;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// time-of-day = hour ":" minute ":" second, two digits each; a second of
// 60 is the leap second the grammar allows.
bool time_of_day(Cursor &c, Fields &f) {
    return c.digits(2, &f.hour) && c.literal(":") && c.digits(2, &f.minute) && c.literal(":") &&
           c.digits(2, &f.second) && f.hour <= 23 && f.minute <= 59 && f.second <= 60;
}

bool imf_fixdate(Cursor c, Fields &f) {
    int weekday = 0;
    return c.one_of(kDays, &weekday) && c.literal(", ") && c.digits(2, &f.day) && c.literal(" ") &&
           c.one_of(kMonths, &f.month) && c.literal(" ") && c.digits(4, &f.year) && c.literal(" ") &&
           time_of_day(c, f) && c.literal(" GMT") && c.at_end();
}

bool rfc850_date(Cursor c, Fields &f, int this_year) {
    int weekday = 0, year = 0;
    if (!(c.one_of(kLongDays, &weekday) && c.literal(", ") && c.digits(2, &f.day) && c.literal("-") &&
          c.one_of(kMonths, &f.month) && c.literal("-") && c.digits(2, &year) && c.literal(" ") &&
          time_of_day(c, f) && c.literal(" GMT") && c.at_end()))
        return false;
    // RFC 9110: a year that looks more than 50 years ahead is in the past.
    f.year = this_year - this_year % 100 + year;
    if (f.year > this_year + 50) f.year -= 100;
    return true;
}

// asctime-date = day-name SP month SP ( 2DIGIT / ( SP DIGIT ) ) SP
//                time-of-day SP year
bool asctime_date(Cursor c, Fields &f) {
    int weekday = 0;
    if (!(c.one_of(kDays, &weekday) && c.literal(" ") && c.one_of(kMonths, &f.month) && c.literal(" ")))
        return false;
    if (!(c.literal(" ") ? c.digits(1, &f.day) : c.digits(2, &f.day))) return false;
    return c.literal(" ") && time_of_day(c, f) && c.literal(" ") && c.digits(4, &f.year) && c.at_end();
}

int year_of(time_t now) {
    const long long days = static_cast<long long>(now) / kSecondsPerDay;
    // Good enough to place a two-digit year: off by a day at most.
    return static_cast<int>(1970 + days * 400 / 146097);
}

}  // namespace

bool parse_http_date_exact(std::string_view text, time_t now, time_t *result) {
    Fields f;
    const bool parsed = imf_fixdate(Cursor(text), f) || rfc850_date(Cursor(text), f, year_of(now)) ||
                        asctime_date(Cursor(text), f);
    if (!parsed || f.day < 1 || f.day > days_in(f.year, f.month)) return false;
    const long long days = days_to(f.year, f.month) + f.day - 1;
    *result = static_cast<time_t>(days * kSecondsPerDay + f.hour * 3600LL + f.minute * 60LL + f.second);
    return true;
}

}  // namespace quib
