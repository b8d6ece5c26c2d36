// The `acl` statement: named ACLs and the parsing of their data by type.
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "config/acl_build.h"
#include "config/acl_regex.h"
#include "config/config.h"
#include "config/configuration.h"
#include "quib/log.h"
#include "util/text.h"

namespace quib::acl {

namespace {

// Turns the text of one `acl` statement into a named_acl record at the end of the list in the
// configuration being built. parse_named_acl splits off name and type, swaps in a file's content
// for `include:`, and lets parse_named_acl_data pick the parser for the type. The parsed data is
// kept as void *, so the type number beside it is what tells free_acl_data how to release it; the
// two switches have to stay in step. Null data still gives a registered ACL, while a regex that
// doesn't compile drops the whole statement.
struct TypeName {
    const char *name;
    int type;
};
// Names are in lower case because type_by_name lowers the word it is given before comparing; an
// entry with a capital would never match. No type here may be 0, the result for an unknown name.
constexpr TypeName kTypes[] = {
    {"urlregex", ACL_URLREGEX},         {"pathregex", ACL_PATHREGEX},
    {"urlregexi", ACL_URLREGEXI},       {"pathregexi", ACL_PATHREGEXI},
    {"usercharset", ACL_USERCHARSET},   {"src_ip", ACL_SRC_IP},
    {"method", ACL_METHOD},             {"port", ACL_PORT},
    {"dstdom", ACL_DSTDOM},             {"dstdom_regex", ACL_DSTDOM_REGEX},
    {"srcdom", ACL_SRCDOM},             {"srcdom_regex", ACL_SRCDOM_REGEX},
    {"time", ACL_TIME},                 {"content_type", ACL_CONTENT_TYPE},
    {"username", ACL_USERNAME},         {"header_substr", ACL_HEADER_SUBSTR},
    {"dst_ip", ACL_DST_IP},
};

int type_by_name(std::string_view name) {
    const std::string l = lower(name);
    for (const TypeName &t : kTypes)
        if (l == t.name) return t.type;
    return 0;
}

// Newline counts as a separator so that an included file can hold one item per line. Carriage
// return isn't listed: read_include strips it, as it would otherwise stay glued to the last word
// of a line.
bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

// Consumes the word from the caller's view, so repeated calls walk through the text; at its end
// the result is empty. The result points into the same buffer as `v` and is valid only as long as
// that buffer is.
std::string_view next_word(std::string_view &v) {
    v = skip_blanks(v);
    size_t n = 0;
    while (n < v.size() && !is_blank(v[n])) ++n;
    std::string_view w = v.substr(0, n);
    v.remove_prefix(n);
    return w;
}

std::vector<std::string> split_words(std::string_view v) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && is_separator(v[i])) ++i;
        size_t j = i;
        while (j < v.size() && !is_separator(v[j])) ++j;
        if (j > i) words.emplace_back(v.substr(i, j - i));
        i = j;
    }
    return words;
}

std::string first_line(std::string_view v) { return std::string(v.substr(0, v.find('\n'))); }

// The content of the file named after "include:", carriage returns removed;
// false when it cannot be read (the ACL then has no data).
bool read_include(const std::string &path, std::string *out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        verb_printf("Can't stat file %s: %m\n", path.c_str());
        return false;
    }
    if (st.st_size == 0) {
        std::printf("Empty file %s?\n", path.c_str());
        return false;
    }
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        verb_printf("Can't open file %s: %m\n", path.c_str());
        return false;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    const size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    // A short count, for example after the file shrank since stat(), is a failure, so no tail of
    // zero bytes can reach the parsers.
    if (got != data.size()) {
        std::printf("Can't read data from file %s\n", path.c_str());
        return false;
    }
    std::erase(data, '\r');
    *out = std::move(data);
    return true;
}

// Only the first line is the pattern. A pattern regcomp() refuses sets *unparsable, which makes
// parse_named_acl drop the ACL; a failed allocation returns null without it, and the ACL is then
// kept without data.
void *parse_regex(const std::string &data, int type, bool *unparsable) {
    const std::string pattern = first_line(data);
    auto *r = alloc_record<acl_regex_data>("parse_regex(): 1");
    if (!r) return nullptr;
    int flags = REG_EXTENDED;
    if (type == ACL_URLREGEXI || type == ACL_PATHREGEXI) flags |= REG_ICASE;
    if (regcomp(&r->preg, pattern.c_str(), flags) != 0) {
        std::printf("Unparsable acl data `%s'.\n", data.c_str());
        xfree(r);
        *unparsable = true;
        return nullptr;
    }
    r->pattern = copy_text(pattern, "parse_regex(): 2");
    return r;
}

// Words that can't be parsed or resolved are skipped, so one bad entry doesn't cost the rest; null
// comes back when none is left. The networks are kept twice, as the linked list and as the sorted
// form made from it, and both have to be released.
void *parse_ip(const std::string &data) {
    verb_printf("SRC/DST_IP: %s\n", data.c_str());
    auto *d = alloc_record<acl_ip_data>("parse_ip(): 1");
    if (!d) return nullptr;
    cidr_net **tail = &d->nets;
    for (const std::string &w : split_words(data)) {
        verb_printf("SRC: %s\n", w.c_str());
        uint32_t address = 0;
        int masklen = 32;
        uint8_t address6[16];
        // The colon test comes first because an IPv6 prefix holds a slash too and would otherwise
        // go to the IPv4 parser.
        if (w.find(':') != std::string::npos) {
            // An IPv6 address or prefix.
            if (!parse_network6(w, address6, &masklen)) continue;
            verb_printf("NET: %s\n", w.c_str());
            if (cidr_net *n = make_network6(address6, masklen)) {
                *tail = n;
                tail = &n->next;
            }
            continue;
        }
        if (w.find('/') == std::string::npos) {
            sockaddr_in sa{};
            if (!resolve_ipv4(w.c_str(), &sa)) continue;
            address = ntohl(sa.sin_addr.s_addr);
        } else if (!parse_network(w, &address, &masklen)) {
            continue;
        }
        verb_printf("NET: %0x/%d\n", address, masklen);
        if (cidr_net *n = make_network(address, masklen)) {
            *tail = n;
            tail = &n->next;
        }
    }
    if (!d->nets) {
        xfree(d);
        return nullptr;
    }
    d->sorted = sort_network_list(d->nets, &d->num);
    print_networks(d->sorted, d->num, 0);
    return d;
}

// Stores each entry as a first port and a count. Words of neither form are skipped, and those
// after the first MAXBADPORTS stored entries are dropped without a message. The record is returned
// even when no entry was stored.
void *parse_ports(const std::string &data) {
    auto *d = alloc_record<acl_port_data>("parse_ports(): 1");
    if (!d) return nullptr;
    int used = 0;
    for (const std::string &w : split_words(data)) {
        if (used >= MAXBADPORTS) break;
        int a = 0, b = 0;
        char tail = 0;
        // The extra %c catches trailing characters: `80` converts one item and is taken, `80x`
        // converts two and is not.
        if (std::sscanf(w.c_str(), "%d%c", &a, &tail) == 1) {
            d->ports[used++] = {a, 1};
        } else if (std::sscanf(w.c_str(), "[%d:%d%c", &a, &b, &tail) == 3 && tail == ']') {
            // Both ends belong to the range: `[8000:8010]` is stored as 8000 with a count of 11.
            d->ports[used++] = {a, b - a + 1};
        }
    }
    return d;
}

void *parse_domains(const std::string &data) {
    verb_printf("acl->data: `%s'\n", data.c_str());
    domain_list *head = nullptr, **tail = &head;
    for (const std::string &w : split_words(data)) {
        verb_printf("Token: %s\n", w.c_str());
        if (domain_list *d = make_domain(w)) {
            *tail = d;
            tail = &d->next;
        }
    }
    return head;
}

// Expects days, a blank and a time range. Days are parts split by commas, each a single day or
// `from:to`, with no blank between them. Anything wrong gives null, and the ACL is then registered
// without data.
void *parse_time(const std::string &data) {
    const std::string line = first_line(data);
    verb_printf("acl->data: `%s'\n", line.c_str());
    std::string_view v(line);
    const std::string dayspec(next_word(v).substr(0, 78));
    const std::string timespec(next_word(v).substr(0, 18));
    verb_printf("dayspec: `%s'\n", dayspec.c_str());
    verb_printf("timespec: `%s'\n", timespec.c_str());
    int days = 0;
    bool ok = !dayspec.empty() && !timespec.empty();
    std::string_view spec(dayspec);
    while (ok) {
        const size_t comma = spec.find(',');
        const std::string part(spec.substr(0, comma));
        const size_t colon = part.find(':');
        int bits;
        if (colon != std::string::npos) {
            const std::string f = part.substr(0, colon), t = part.substr(colon + 1);
            verb_printf("from: `%s' to `%s'\n", f.c_str(), t.c_str());
            bits = day_range_bits(f, t);
        } else {
            verb_printf("day: `%s'\n", part.c_str());
            bits = day_bits_of(part);
        }
        if (bits < 0) ok = false;
        else days |= bits;
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    int from = 0, to = 0;
    char tail = 0;
    // Exactly two numbers must convert; a third item means text after the end time, as in
    // `900:1730x`.
    if (ok && std::sscanf(timespec.c_str(), "%d:%d%c", &from, &to, &tail) != 2) ok = false;
    if (!ok) {
        verb_printf("Wrong time acl: %s\n", line.c_str());
        return nullptr;
    }
    auto *w = alloc_record<denytime>("parse_time(): 1");
    if (!w) return nullptr;
    w->days = days;
    // Times are written as hours times 100 plus minutes: 0830 gives 8 * 60 + 30 = 510 and 1730
    // gives 1050. %d reads decimal, so a leading zero changes nothing.
    w->start_minute = (from / 100) * 60 + from % 100;
    w->end_minute = (to / 100) * 60 + to % 100;
    return w;
}

void *parse_usernames(const std::string &data) {
    string_list *head = nullptr, **tail = &head;
    for (const std::string &w : split_words(data)) {
        auto *s = alloc_record<string_list>("parse_usernames(): 1");
        if (!s) break;
        s->string = copy_text(w, "parse_usernames(): 2");
        *tail = s;
        tail = &s->next;
    }
    return head;
}

// The first word is the header name and all that follows is one substring, with its inner blanks,
// commas and newlines kept: `User-Agent, Foo Bar` gives `User-Agent` and `Foo Bar`. A name alone
// is accepted and leaves substr unset.
void *parse_header_substr(const std::string &data) {
    verb_printf("acl->data: `%s'\n", data.c_str());
    size_t i = 0;
    while (i < data.size() && is_separator(data[i])) ++i;
    size_t j = i;
    while (j < data.size() && !is_separator(data[j])) ++j;
    if (j == i) {
        verb_printf("Can't locate hdr in '%s'\n", data.c_str());
        return nullptr;
    }
    auto *h = alloc_record<acl_header_substr_data>("parse_header_substr(): 1");
    if (!h) return nullptr;
    h->header = copy_text(std::string_view(data).substr(i, j - i), "parse_header_substr(): 2");
    verb_printf("ACL_HEADER_SUBSTR: header: %s\n", h->header ? h->header : "");
    if (j < data.size()) ++j;   // the separator after the name
    while (j < data.size() && is_blank(data[j])) ++j;
    if (j < data.size()) {
        h->substr = copy_text(std::string_view(data).substr(j), "parse_header_substr(): 3");
        verb_printf("ACL_HEADER_SUBSTR: substr: %s\n", h->substr ? h->substr : "");
    }
    return h;
}

// Data by type; nullptr leaves the ACL without data.
void *parse_named_acl_data(int type, const std::string &data, bool *unparsable) {
    switch (type) {
    case ACL_URLREGEX: case ACL_PATHREGEX: case ACL_URLREGEXI: case ACL_PATHREGEXI:
    case ACL_DSTDOM_REGEX:
        return parse_regex(data, type, unparsable);
    case ACL_USERCHARSET: {
        auto *c = alloc_record<acl_charset_data>("parse_named_acl_data(): 1");
        if (c) std::snprintf(c->name, sizeof c->name, "%s", first_line(data).c_str());
        return c;
    }
    case ACL_SRC_IP: case ACL_DST_IP:
        return parse_ip(data);
    case ACL_METHOD: {
        const std::string line = first_line(data);
        std::printf("acl->data: `%s'\n", line.c_str());
        return copy_text(line, "parse_named_acl_data(): 2");
    }
    case ACL_PORT:
        return parse_ports(data);
    case ACL_DSTDOM:
        return parse_domains(data);
    case ACL_TIME:
        return parse_time(data);
    case ACL_CONTENT_TYPE: {
        const std::string line = first_line(data);
        std::printf("acl->data: `%s'\n", line.c_str());
        auto *c = alloc_record<acl_ct_data>("parse_named_acl_data(): 3");
        if (!c) return nullptr;
        c->ct = copy_text(line, "parse_named_acl_data(): 4");
        c->len = static_cast<int>(line.size());
        return c;
    }
    case ACL_USERNAME:
        return parse_usernames(data);
    case ACL_HEADER_SUBSTR:
        return parse_header_substr(data);
    default:
        my_xlog(LOG_DBG | LOG_INFO,
                "parse_named_acl_data(): Unknown acl type %d in parse_named_acl_data\n", type);
        return nullptr;
    }
}

// Cases that return have handed over the whole list, head included; those that break leave the
// record itself to the xfree() at the end, and returning there would leak it. ACL_METHOD, ACL_PORT
// and ACL_USERCHARSET data is a single block, so the default case is enough.
void free_acl_data(named_acl *a) {
    if (!a->data) return;
    switch (a->type) {
    case ACL_URLREGEX: case ACL_PATHREGEX: case ACL_URLREGEXI: case ACL_PATHREGEXI:
    case ACL_DSTDOM_REGEX: {
        auto *r = static_cast<acl_regex_data *>(a->data);
        regfree(&r->preg);
        xfree(r->pattern);
        break;
    }
    case ACL_SRC_IP: case ACL_DST_IP: {
        auto *d = static_cast<acl_ip_data *>(a->data);
        free_networks(d->nets);
        xfree(d->sorted);
        break;
    }
    case ACL_DSTDOM:
        free_domains(static_cast<domain_list *>(a->data));
        return;
    case ACL_TIME:
        free_windows(static_cast<denytime *>(a->data));
        return;
    case ACL_CONTENT_TYPE:
        xfree(static_cast<acl_ct_data *>(a->data)->ct);
        break;
    case ACL_USERNAME:
        free_string_list(static_cast<string_list *>(a->data));
        return;
    case ACL_HEADER_SUBSTR: {
        auto *h = static_cast<acl_header_substr_data *>(a->data);
        xfree(h->header);
        xfree(h->substr);
        break;
    }
    default:
        break;
    }
    xfree(a->data);
}

}  // namespace

// Expects `name type data`. An unknown type or missing data ends the statement with no ACL added;
// a file that can't be read still adds one, without data.
void parse_named_acl(const char *text) {
    std::printf("Named ACL %s\n", text);
    std::printf("DATA: %s\n", text);
    std::fflush(stdout);
    std::string_view v(text);
    const std::string_view name = next_word(v);
    const std::string_view type_word = next_word(v);
    const std::string_view data_view = skip_blanks(v);
    const int type = type_by_name(type_word);
    if (type == 0) {
        std::printf("Unknown acl type %s\n", std::string(type_word).c_str());
        std::fflush(stdout);
        return;
    }
    if (data_view.empty()) return;

    std::string data(data_view);
    bool have_data = true;
    if (data.size() >= 8 && lower(std::string_view(data).substr(0, 8)) == "include:") {
        std::string_view rest(data);
        rest.remove_prefix(8);
        // The path is copied because `rest` points into `data`, which read_include overwrites.
        // Text after the path is ignored.
        const std::string path(next_word(rest));
        have_data = read_include(path, &data);
    }
    bool unparsable = false;
    void *parsed = have_data ? parse_named_acl_data(type, data, &unparsable) : nullptr;
    std::fflush(stdout);
    if (unparsable) return;

    auto *acl = alloc_record<named_acl>("parse_named_acl(): 1");
    if (!acl) {
        // Borrows a temporary record so that free_acl_data can release the parsed data by type, as
        // nothing else owns it yet.
        named_acl tmp{};
        tmp.type = type;
        tmp.data = parsed;
        free_acl_data(&tmp);
        return;
    }
    std::snprintf(acl->name, sizeof acl->name, "%.*s", static_cast<int>(name.size()), name.data());
    acl->type = type;
    acl->data = parsed;
    acl->id = 1;
    named_acl **tail = &quib::building().named_acls;
    // Finds the end of the list and numbers the new ACL one above the last: ids start at 1 and
    // grow in list order, so after 1, 2, 3 comes 4.
    while (*tail) {
        acl->id = (*tail)->id + 1;
        tail = &(*tail)->next;
    }
    *tail = acl;
    if (type == ACL_DST_IP) quib::building().dst_ip_acl_present = 1;
}

// Names aren't checked for duplicates when added; the first in the list wins here, and a later one
// can be reached by id.
named_acl *find_named_acl(const char *name) {
    for (named_acl *a = quib::building().named_acls; a; a = a->next)
        if (std::strcmp(a->name, name) == 0) return a;
    return nullptr;
}

named_acl *find_named_acl_by_id(int id) {
    for (named_acl *a = quib::building().named_acls; a; a = a->next)
        if (a->id == id) return a;
    return nullptr;
}

void free_named_acls(named_acl *a) {
    while (a) {
        named_acl *next = a->next;
        my_xlog(LOG_DBG | LOG_INFO, "free_named_acls(): Release acl %s\n", a->name);
        free_acl_data(a);
        xfree(a);
        a = next;
    }
}

}  // namespace quib::acl
