// HTTP dates: the three accepted forms and their failures, RFC 1123 output,
// and UTC conversion whatever the local time zone.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "debug_log_capture.h"
#include "quib/log.h"
#include "quib/util.h"
#include "util/http_date_exact.h"

using quib_test::DebugLogCapture;

namespace {

// The reference instant of these tests. Its midnight is 784080000, and 08:49:37 adds 31777
// seconds.
constexpr time_t kNov6 = 784111777;     // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, AcceptedForms)
{
    struct Case {
        const char *text;
        time_t want;
    };
    // Letter case and extra blanks do not matter here, and the weekday is not checked against the
    // date: 27 March 2011 was a Sunday, yet "Fri" is accepted. Two-digit years 70 and 94 fall in
    // the 1900s, 26 in the 2000s. With the time missing, hour, minute and second of -1 take 3661
    // seconds off midnight: 784080000 - 3661 = 784076339.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
        {"Sun Nov  6 08:49:37 1994", kNov6},
        {"  Sun,   06 Nov 1994 08:49:37 GMT  ", kNov6},
        {"sun, 06 nov 1994 08:49:37 gmt", kNov6},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Thursday, 24-Dec-26 13:49:22 GMT", 1798120162},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Wed, 31 Dec 2036 23:59:59 GMT", 2114380799},
        {"Fri Mar 27 02:30:00 2011", 1301193000},
        // Words run out before the time: unread fields count as -1.
        {"Sun, 06 Nov 1994", 784076339},
    };
    for (const auto &c : cases) {
        // No case expects -7, so a success that stored nothing would show up.
        time_t got = -7;
        EXPECT_EQ(http_date(c.text, &got), 0) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(HttpDate, FailuresLeaveResultAndLogAsDocumented)
{
    // LOG_INFO and LOG_DBG are added to the mask so that messages of these kinds are captured too;
    // the silent cases below then prove more than a filtered log would.
    DebugLogCapture log(DEFAULT_VERBOSITY | LOG_INFO | LOG_DBG);
    struct Case {
        const char *text;
        bool logged;
    };
    // Failures come in two kinds. A stray character right after the day digits is refused without
    // a word, while a date whose fields cannot be used is reported with its full text.
    const Case cases[] = {
        {"Sun, 06, Nov 1994 08:49:37 GMT", false},   // character after the day digits
        {"Sun Nov 6x 08:49:37 1994", false},
        {"Foo, 06 Nov 1994 08:49:37 GMT", true},     // no weekday
        {"Sun, 06 Nov 00 08:49:37 GMT", true},       // two-digit year 00
        {"Sun, 00 Nov 1994 08:49:37 GMT", true},     // day 0
        {"Sun, 06 Xxx 1994 08:49:37 GMT", true},     // no month
        {"Sun, 06 No 1994", true},
        {"Su, 06 Nov 1994", true},
        {"Sun, 06 Nov GMT 08:49:37", true},          // year is not a number
    };
    for (const auto &c : cases) {
        // The captured log grows over the whole loop, so only the part added after this point
        // belongs to the current case.
        std::string before = log.text();
        time_t got = 12345;
        EXPECT_EQ(http_date(c.text, &got), -1) << c.text;
        // A failed parse must leave the caller's value as it was.
        EXPECT_EQ(got, 12345) << c.text;
        std::string added = log.text().substr(before.size());
        std::string msg = std::string("http_date(): Unparsable date: ") + c.text + "\n";
        if (c.logged)
            EXPECT_NE(added.find(msg), std::string::npos) << c.text;
        else
            EXPECT_EQ(added, "") << c.text;
    }
}

// For these texts either result is fine, since the point is that truncated words, huge numbers and
// missing fields come back with a plain 0 or -1.
TEST(HttpDate, HostileInputNeverCrashes)
{
    const char *texts[] = {
        "", "   ", "S", "Sun", "Sun,", "Sun, 99999999999999999999999 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 99999999999999999 99999999999:999999999999:9999999999 GMT",
        "Sun, 06-", "Sun, 06-Nov-", "Sun, 06-N", "Sun Nov", "Sun Nov 6 08:49:37 abc def",
        "Sun, 06 Nov 1994 ::::::", "\t\t\t", "Sun, -1 Nov 1994",
    };
    for (const char *t : texts) {
        time_t got = 0;
        int rc = http_date(t, &got);
        EXPECT_TRUE(rc == 0 || rc == -1) << t;
    }
    time_t got = 0;
    EXPECT_EQ(http_date(nullptr, &got), -1);
    // Even a valid date fails when there is nowhere to store it, unlike tm_to_time(), which
    // accepts a null result pointer.
    EXPECT_EQ(http_date("Sun, 06 Nov 1994 08:49:37 GMT", nullptr), -1);
}

TEST(Mk1123time, WritesRfc1123Dates)
{
    char buf[64];
    // The filler makes bytes that were not written visible: the loop below requires zeros from the
    // terminator to the end of the buffer, not just one after the text.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(mk1123time(kNov6, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    for (size_t i = strlen(buf); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;

    mk1123time(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    mk1123time(951825600, buf, sizeof buf);
    EXPECT_STREQ(buf, "Tue, 29 Feb 2000 12:00:00 GMT");

    // Round trip through the parser.
    for (time_t t : {time_t{1}, time_t{86399}, time_t{1615689000}, time_t{2000000000}}) {
        // The values include the last second of the first day (86399) and 02:30 on 14 March 2021,
        // a time that New York clocks skipped; any local-time step on the way would shift it.
        mk1123time(t, buf, sizeof buf);
        time_t back = 0;
        ASSERT_EQ(http_date(buf, &back), 0) << buf;
        EXPECT_EQ(back, t) << buf;
    }

    // A short buffer gets a cut text that is still terminated.
    char small[10];
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(mk1123time(kNov6, small, sizeof small), 1);
    // Ten bytes hold nine characters and the terminator.
    EXPECT_STREQ(small, "Sun, 06 N");
    // With no buffer or no room the result is still 1, so the return value does not tell whether
    // any text was written.
    EXPECT_EQ(mk1123time(kNov6, nullptr, 10), 1);
    EXPECT_EQ(mk1123time(kNov6, small, 0), 1);
}

// Sets TZ for the life of the object and restores the previous value.
class ZoneSetting {
public:
    // The old value is copied before setenv(), which may invalidate the pointer getenv() returned.
    // tzset() then makes the C library take up the new zone.
    explicit ZoneSetting(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // A TZ that was unset must be unset again rather than set to an empty string, which would
    // select a zone of its own. The environment is shared by the process, so later tests depend on
    // this.
    ~ZoneSetting()
    {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
private:
    bool had_ = false;
    std::string old_;
};

// Takes the calendar year and a month counted from 1, and stores them as struct tm wants them:
// years since 1900 and months from 0. Nothing is range-checked, so month 13 passes through as
// tm_mon 12. Weekday and day of the year stay 0.
struct tm make_tm(int y, int mon, int d, int h, int mi, int s, int isdst)
{
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isdst;
    return tm;
}

TEST(TmToTime, UtcWhateverTheLocalZone)
{
    // Instants chosen in and around the daylight-saving changes of the zones
    // below: local times that do not exist or exist twice there.
    struct Case {
        struct tm tm;
        time_t want;
    };
    // The fields are read as UTC and tm_isdst must not move the result: the Central Europe repeat
    // has it set to 1 and still gives plain 02:30 UTC. The last row, with -1 for each time field,
    // equals the http_date() case whose time is missing.
    const Case cases[] = {
        {make_tm(1994, 11, 6, 8, 49, 37, 0), kNov6},
        {make_tm(2021, 3, 14, 2, 30, 0, 0), 1615689000},   // New York spring gap
        {make_tm(2021, 11, 7, 1, 30, 0, 0), 1636248600},   // New York fall repeat
        {make_tm(2021, 3, 28, 2, 30, 0, 0), 1616898600},   // Central Europe gap
        {make_tm(2021, 10, 31, 2, 30, 0, 1), 1635647400},  // Central Europe repeat
        {make_tm(2011, 3, 27, 2, 30, 0, 0), 1301193000},   // Moscow's last change
        {make_tm(2021, 10, 3, 2, 15, 0, 0), 1633227300},   // Lord Howe half-hour gap
        {make_tm(2021, 4, 4, 1, 45, 0, 0), 1617500700},    // Lord Howe repeat
        {make_tm(2021, 9, 26, 2, 30, 0, 0), 1632623400},   // New Zealand gap
        {make_tm(2000, 2, 29, 12, 0, 0, 0), 951825600},
        {make_tm(1970, 1, 1, 0, 0, 0, 0), 0},
        // Out-of-range fields are normalised.
        {make_tm(1994, 11, 6, 8, 49, 37 + 3600, 0), kNov6 + 3600},
        {make_tm(1994, 13, 1, 0, 0, 0, 0), 788918400},     // month 13 = Jan 1995
        {make_tm(1994, 11, 0, 0, 0, 0, 0), 783561600},     // day 0 = 31 Oct
        {make_tm(1994, 11, 6, -1, -1, -1, -1), 784076339},
    };
    // The first five are POSIX rules and need no zone database, unlike the names after them. Their
    // offsets count westwards, so EST5 is five hours behind UTC and CET-1 one hour ahead. M3.2.0
    // is the second Sunday of March, which in 2021 is the 14th.
    const char *zones[] = {
        "UTC0",
        "EST5EDT,M3.2.0,M11.1.0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "LHST-10:30LHDT-11,M10.1.0,M4.1.0",
        "NZST-12NZDT,M9.5.0,M4.1.0/3",
        "America/New_York",
        "Europe/Moscow",
        "Australia/Lord_Howe",
    };
    for (const char *zone : zones) {
        ZoneSetting tz(zone);
        for (const auto &c : cases) {
            // tm_to_time() normalizes the fields it is given, so each zone starts from a fresh
            // copy.
            struct tm tm = c.tm;
            time_t stored = -7;
            EXPECT_EQ(tm_to_time(&tm, &stored), c.want) << zone << " " << c.want;
            EXPECT_EQ(stored, c.want) << zone;
        }
        // The parser has to be free of the local zone as well; this time falls in the New York
        // spring gap.
        time_t got = 0;
        ASSERT_EQ(http_date("Sun, 14 Mar 2021 02:30:00 GMT", &got), 0);
        EXPECT_EQ(got, 1615689000) << zone;
    }
    struct tm tm = make_tm(1994, 11, 6, 8, 49, 37, 0);
    EXPECT_EQ(tm_to_time(&tm, nullptr), kNov6);
}

TEST(TmToTime, MatchesTheLibraryAcrossCenturiesAndLeavesTheFieldsNormalized)
{
    // Century rules (1900 and 2100 are not leap years, 1600 and 2000 are),
    // times before 1970 and past 2038, months carried either way.
    const struct tm cases[] = {
        make_tm(1900, 2, 29, 0, 0, 0, 0), make_tm(2100, 2, 29, 23, 59, 59, 0),
        make_tm(1600, 2, 29, 12, 0, 0, 0), make_tm(1969, 12, 31, 23, 59, 59, 0),
        make_tm(2038, 1, 19, 3, 14, 8, 0), make_tm(9999, 12, 31, 23, 59, 59, 0),
        make_tm(2024, -1, 15, 0, 0, 0, 0), make_tm(2024, 25, 40, 30, 70, 70, 0),
        make_tm(1, 1, 1, 0, 0, 0, 0),
    };
    for (const struct tm &c : cases) {
        // Both functions rewrite their argument, so each gets its own copy. For example, month 25,
        // day 40, 30:70:70 of 2024 becomes 10 February 2026, 07:11:10.
        struct tm ours = c, library = c;
        const time_t want = timegm(&library);
        // For the last second of 1969 the right answer is -1, so that value cannot be taken as a
        // failure here.
        EXPECT_EQ(tm_to_time(&ours, nullptr), want) << c.tm_year << "/" << c.tm_mon;
        // make_tm() leaves weekday and day of the year at 0, so these must have been computed.
        // tm_isdst is not compared.
        EXPECT_EQ(std::tie(ours.tm_year, ours.tm_mon, ours.tm_mday, ours.tm_hour, ours.tm_min,
                           ours.tm_sec, ours.tm_wday, ours.tm_yday),
                  std::tie(library.tm_year, library.tm_mon, library.tm_mday, library.tm_hour,
                           library.tm_min, library.tm_sec, library.tm_wday, library.tm_yday))
            << want;
    }
}

}  // namespace

TEST(HttpDateExact, TheThreeFormsAndNothingElse)
{
    // A fixed clock keeps the two-digit year cases from changing as real time passes.
    const time_t now = 1700000000;   // 2023
    struct Case { const char *text; time_t want; };   // -1: refused
    // Much of what http_date() lets through is refused here: other letter case, extra blanks, a
    // one-digit day without its padding blank. 29 February 1994 is refused rather than carried
    // into March. The leap second 23:59:60 is accepted and gives the first second of 2017.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Wed, 18-Aug-60 00:00:00 GMT", -1},            // short day name in the second form
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // the leap second
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Nov 94 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
        {"Sun,  06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06-Nov-1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 8:49:37 GMT", -1},
        {"Sun Nov 6 08:49:37 1994", -1},
        {"Sun Nov  6 08:49:37 1994 GMT", -1},
        {"SUN, 06 NOV 1994 08:49:37 GMT", -1},
        {"Sun, 29 Feb 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:37 GMT", -1},
        {"02.01.18", -1},
        {"0", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        time_t got = 12345;
        const bool ok = quib::parse_http_date_exact(c.text, now, &got);
        EXPECT_EQ(ok, c.want != -1) << c.text;
        if (ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
    // Two-digit years: more than 50 years ahead of now is the past century.
    time_t got = 0;
    // Seen from 2023, 2075 would be 52 years ahead, so 75 becomes 1975; 2050 is only 27 years
    // ahead and stays.
    ASSERT_TRUE(quib::parse_http_date_exact("Monday, 18-Aug-75 00:00:00 GMT", now, &got));
    EXPECT_EQ(got, 177552000);     // 1975, not 2075
    ASSERT_TRUE(quib::parse_http_date_exact("Thursday, 18-Aug-50 00:00:00 GMT", now, &got));
    EXPECT_EQ(got, 2544393600);    // 2050
}
