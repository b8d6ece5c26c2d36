// Finding the entry name in a line of a LIST answer.  Servers answer in one
// of three forms: Unix "ls -l" (most of them), DOS/IIS and EPLF.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "ftp/ftp_ctx.h"
#include "util/text.h"

namespace quib::ftp {

// Recognizes one line of an FTP listing and records where the entry's name lies in it. The line is
// offered to the EPLF, Unix and DOS parsers in turn, and the first that accepts it wins. The
// latter two cut it into words that remember their offsets, check the columns in front, and take
// the rest as the name, blanks included. Results are offsets into the caller's line and mean
// nothing without it.
bool is_month(std::string_view w) {
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (w.size() != 3) return false;
    for (const char *m : kMonths)
        if (equals_nocase(w, m)) return true;
    return false;
}

namespace {

struct token {
    size_t at;
    std::string_view text;
};

// Stops after "most" words, since the name behind the columns may itself contain blanks. The
// offsets let name_start go back to the original line.
std::vector<token> tokens(std::string_view line, size_t most) {
    std::vector<token> out;
    size_t pos = 0;
    while (pos < line.size() && out.size() < most) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = line.size();
        out.push_back({pos, line.substr(pos, end - pos)});
        pos = end;
    }
    return out;
}

// An empty string is no number, which makes is_time_or_year refuse "12:" and ":05".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}


// "12:05" or a year.
bool is_time_or_year(std::string_view w) {
    if (w.size() == 4 && all_digits(w)) return true;
    const size_t colon = w.find(':');
    return colon != std::string_view::npos && all_digits(w.substr(0, colon)) && all_digits(w.substr(colon + 1));
}

// The name starts behind the blanks that follow token t.
size_t name_start(std::string_view line, const token &t) {
    size_t p = t.at + t.text.size();
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    return p;
}

// perms links owner [group] size Mon day time|year name [-> target]
bool parse_unix(std::string_view line, listing_entry *e) {
    if (line.size() < 10 || !std::strchr("-dlbcps", line[0])) return false;
    const std::vector<token> t = tokens(line, 9);
    // The month is searched for because the group may be absent: in "-rw-r--r-- 1 ftp ftp 1234 Jan
    // 5 12:05 a b" it is word 5, without the group word 4. Size, day and time must fit around it,
    // so an owner called "may" does not match.
    for (size_t m = 3; m + 2 < t.size() && m <= 5; ++m) {
        if (!is_month(t[m].text) || !all_digits(t[m + 1].text) || !is_time_or_year(t[m + 2].text)) continue;
        if (!all_digits(t[m - 1].text)) continue;  // the size column
        const size_t at = name_start(line, t[m + 2]);
        if (at >= line.size()) return false;
        std::string_view name = line.substr(at);
        if (line[0] == 'l') {
            const size_t arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) {
                // The arrow is four characters long: for "cur -> v2" starting at 50, target_at is
                // 50 + 3 + 4 = 57 and target_len is 2.
                e->target_at = at + arrow + 4;
                e->target_len = line.size() - e->target_at;
                name = name.substr(0, arrow);
            }
        }
        e->name_at = at;
        e->name_len = name.size();
        e->kind = line[0] == 'd' ? 'd' : line[0] == 'l' ? 'l' : line[0] == '-' ? '-' : '?';
        return !name.empty();
    }
    return false;
}

// 12-24-26  01:05PM  <DIR>  name   /   12-24-26  01:05PM  1234 name
bool parse_dos(std::string_view line, listing_entry *e) {
    const std::vector<token> t = tokens(line, 3);
    if (t.size() < 3) return false;
    const std::string_view date = t[0].text;
    if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !all_digits(date.substr(0, 2))) return false;
    const std::string_view time = t[1].text;
    if (time.size() < 5 || time[2] != ':') return false;
    const bool dir = t[2].text == "<DIR>";
    if (!dir && !all_digits(t[2].text)) return false;
    const size_t at = name_start(line, t[2]);
    if (at >= line.size()) return false;
    e->name_at = at;
    e->name_len = line.size() - at;
    e->kind = dir ? 'd' : '-';
    return true;
}

// +fact,fact,...\tname  ("/" marks a directory, "r" a file)
bool parse_eplf(std::string_view line, listing_entry *e) {
    if (line.size() < 3 || line[0] != '+') return false;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 >= line.size()) return false;
    const std::string_view facts = line.substr(1, tab - 1);
    e->kind = '?';
    // p may equal facts.size(): after a trailing comma one empty fact is read and ignored, then p
    // passes the end.
    for (size_t p = 0; p <= facts.size();) {
        size_t comma = facts.find(',', p);
        if (comma == std::string_view::npos) comma = facts.size();
        const std::string_view f = facts.substr(p, comma - p);
        // "/" outranks "r" in either order. At most 17 digits reach std::stoll, so the number
        // cannot overflow.
        if (f == "/") e->kind = 'd';
        else if (f == "r" && e->kind == '?') e->kind = '-';
        else if (f.size() > 1 && (f[0] == 's' || f[0] == 'm') && f.size() < 19 && all_digits(f.substr(1)))
            (f[0] == 's' ? e->size : e->mtime) = std::stoll(std::string(f.substr(1)));
        p = comma + 1;
    }
    e->eplf = true;
    e->name_at = tab + 1;
    e->name_len = line.size() - tab - 1;
    return true;
}

}  // namespace

bool parse_listing_line(std::string_view line, listing_entry *entry) {
    // A parser that refuses the line has not written to *entry, so the next one starts from what
    // the caller passed in.
    return parse_eplf(line, entry) || parse_unix(line, entry) || parse_dos(line, entry);
}

}  // namespace quib::ftp
