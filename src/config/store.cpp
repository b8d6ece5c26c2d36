// The plain store of a top-level statement: the value goes into the
// setting its row names, converted and limited as the row says, and the
// row's echo is printed with the value kept.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "config/acl_build.h"
#include "config/directives.h"
#include "config/statements.h"
#include "quib/log.h"

namespace quib::config::stmt {

namespace {

// The row's echo, under -v.  The formats come from the table, one
// conversion each that matches the setting's type (the table's unit test
// checks them).
template <typename... Args> void echo(const Directive &d, Args... args) {
    if (!d.echo) return;
    if constexpr (sizeof...(Args) == 0) verb_printf("%s", d.echo);
    else verb_printf(d.echo, args...);
}

// Copy of the word cut to the field's size.
template <size_t N> void set_text(char (&field)[N], const std::string &word) {
    std::snprintf(field, N, "%s", word.c_str());
}

// What the number becomes when kept.
int kept(const Limit &l, int32_t n) {
    if (n < l.min) return l.instead;
    const int64_t v = static_cast<int64_t>(n) * l.unit;
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

void store_int(const Directive &d, int &field, const Value &v) {
    switch (d.top) {
    case Shape::Flag:
        field = 1;
        echo(d);
        break;
    case Shape::YesNo:
        yes_no(field, v.word, (std::string(d.name) + " can be 'yes' or 'no'\n").c_str());
        break;
    case Shape::Choice:
        field = v.word == d.choice[1] ? 0 : 1;
        break;
    default:
        field = kept(d.limit, v.num);
        echo(d, d.limit.echo_written ? v.num : field);
        break;
    }
}

void store(const Directive &d, const Value &v) {
    Configuration &c = building();
    const Target &t = d.to;
    switch (t.kind) {
    case Target::Kind::None:
        break;
    case Target::Kind::Int:
        store_int(d, c.*t.i, v);
        break;
    case Target::Kind::Port:
        c.*t.port = static_cast<uint16_t>(v.num);
        echo(d, static_cast<int>(c.*t.port));
        break;
    case Target::Kind::Bytes:
        c.*t.bytes = v.big;
        if (d.given) c.marks_given.*d.given = true;
        echo(d, static_cast<long long>(v.big));
        break;
    case Target::Kind::Path:
        set_text(c.*t.path, v.word);
        echo(d, c.*t.path);
        break;
    case Target::Kind::Host:
        set_text(c.*t.host, v.word);
        echo(d, c.*t.host);
        break;
    case Target::Kind::Short:
        std::snprintf(c.*t.short_text, sizeof(c.*t.short_text), "%d", v.num);
        echo(d, v.num);
        break;
    case Target::Kind::String:
        c.*t.string = v.word;
        echo(d, v.word.c_str());
        break;
    case Target::Kind::Owned:
        xfree(c.*t.owned);
        c.*t.owned = acl::copy_text(v.word, (std::string(d.name) + "(): 1").c_str());
        echo(d, v.word.c_str());
        break;
    case Target::Kind::Access:
        echo(d);
        acl::parse_acl_access(&(c.*t.access), v.word.c_str());
        break;
    }
}

}  // namespace

void yes_no(int &flag, const std::string &word, const char *complaint) {
    const std::string l = acl::lower(word);
    if (l == "yes") flag = 1;
    else if (l == "no") flag = 0;
    else {
        std::printf("%s", complaint);
        std::fflush(stdout);
    }
}

void apply(const Directive &d, const Value &v) {
    if (d.act) d.act(d, v);
    else store(d, v);
}

void store_value(const Directive &d, const Value &v) { store(d, v); }

}  // namespace quib::config::stmt
