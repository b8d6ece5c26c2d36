// Allocation helpers and the network, domain and domain-rule records.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <string>
#include <netdb.h>
#include <sys/socket.h>

#include "config/acl_build.h"
#include "quib/log.h"

namespace quib::acl {

// Returns null when xmalloc does. Otherwise the whole block is cleared, so a new record starts
// with null links and zero counts, and its builder sets only the fields that differ.
void *alloc_zeroed(size_t size, const char *what) {
    void *p = xmalloc(static_cast<int>(size), what);
    if (p) std::memset(p, 0, size);
    return p;
}

// The view need not end in a null byte, so the text is copied by size and the terminator added
// after it. The caller owns the copy and releases it with xfree.
char *copy_text(std::string_view text, const char *what) {
    auto *p = static_cast<char *>(xmalloc(static_cast<int>(text.size() + 1), what));
    if (!p) return nullptr;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The inner cast keeps bytes above 127 from reaching tolower() as negative numbers, for which
    // its behaviour is undefined.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

uint32_t mask_for_length(int masklen) {
    if (masklen <= 0) return 0;
    if (masklen >= 32) return 0xffffffffu;
    // Length 0 would shift by 32 and lengths above 32 by a negative count, both undefined, hence
    // the two early returns. For length 24, 1u << 8 is 256, less 1 is 0xff, and inverted is
    // 0xffffff00.
    return ~((1u << (32 - masklen)) - 1u);
}

// Puts the first part of the address in the top byte. Parts left out stay zero, so "10.1/16" gives
// 0x0a010000 and length 16. Without a slash the length is 32. Both outputs are written even when
// the length is refused.
bool parse_network(std::string_view text, uint32_t *address, int *masklen) {
    const size_t slash = text.find('/');
    std::string_view addr = text.substr(0, slash);
    uint32_t value = 0;
    int part = 0;
    while (part < 4) {
        const size_t dot = addr.find('.');
        const std::string digits(addr.substr(0, dot));
        value |= (static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10)))
                 << (24 - 8 * part);
        ++part;
        if (dot == std::string_view::npos) break;
        addr.remove_prefix(dot + 1);
    }
    *address = value;
    int len = 32;
    if (slash != std::string_view::npos) {
        const std::string digits(text.substr(slash + 1));
        const long v = std::strtol(digits.c_str(), nullptr, 10);
        // Clamping comes before the narrowing cast, so a huge length cannot wrap into a valid one:
        // 4294967304 becomes 33 and is refused instead of turning into 8.
        len = v < -1 ? -1 : v > 33 ? 33 : static_cast<int>(v);   // out of range stays out
    }
    *masklen = len;
    return len >= 0 && len <= 32;
}

cidr_net *make_network(uint32_t address, int masklen) {
    auto *n = alloc_record<cidr_net>("make_network(): 1");
    if (!n) return nullptr;
    n->network = address;
    n->masklen = masklen;
    n->mask = mask_for_length(masklen);
    return n;
}

// The colon test turns away IPv4 text before inet_pton() sees it. The 16 bytes are stored in
// network order and may already be written when a bad length makes the result false.
bool parse_network6(std::string_view text, uint8_t address[16], int *masklen) {
    const size_t slash = text.find('/');
    const std::string addr(text.substr(0, slash));
    if (addr.find(':') == std::string::npos || inet_pton(AF_INET6, addr.c_str(), address) != 1) return false;
    int len = 128;
    if (slash != std::string_view::npos) {
        const std::string digits(text.substr(slash + 1));
        // Signs, blanks and an empty length are refused here. Three digits at most keep atoi()
        // within range, and 129 to 999 then fail the final comparison.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        len = std::atoi(digits.c_str());
    }
    *masklen = len;
    return len <= 128;
}

cidr_net *make_network6(const uint8_t address[16], int masklen) {
    auto *n = alloc_record<cidr_net>("make_network(): 1");
    if (!n) return nullptr;
    n->family = AF_INET6;
    n->masklen = masklen;
    std::memcpy(n->network6, address, 16);
    return n;
}

void free_networks(cidr_net *n) {
    while (n) {
        // The link is read first because the node cannot be touched once it is freed.
        cidr_net *next = n->next;
        xfree(n);
        n = next;
    }
}

// The array points at the list's own nodes, which stay linked and owned by the list, so the caller
// frees the array alone. An empty list or a failed allocation gives null with a count of 0.
cidr_net **sort_network_list(cidr_net *list, int *count) {
    int n = 0;
    for (cidr_net *p = list; p; p = p->next) ++n;
    *count = 0;
    if (n == 0) return nullptr;
    auto **array = static_cast<cidr_net **>(
        xmalloc(static_cast<int>(n * sizeof(cidr_net *)), "sort_network_list(): 1"));
    if (!array) return nullptr;
    int i = 0;
    for (cidr_net *p = list; p; p = p->next) array[i++] = p;
    // With longer masks in front, a /24 is met before the /8 around it. The stable sort keeps
    // networks of equal length in list order.
    std::stable_sort(array, array + n,
                     [](const cidr_net *a, const cidr_net *b) { return a->masklen > b->masklen; });
    *count = n;
    return array;
}

domain_list *make_domain(std::string_view word) {
    auto *d = alloc_record<domain_list>("make_domain(): 1");
    if (!d) return nullptr;
    d->domain = copy_text(lower(word), "make_domain(): 2");
    if (!d->domain) {
        xfree(d);
        return nullptr;
    }
    // Lower-casing works byte for byte, so the size of the word is also that of the stored text.
    // Only a lone "*" gets -1; "*.com" is an ordinary text of length 5.
    d->length = word == "*" ? -1 : static_cast<int>(word.size());
    return d;
}

void free_domains(domain_list *d) {
    while (d) {
        domain_list *next = d->next;
        xfree(d->domain);
        xfree(d);
        d = next;
    }
}

namespace {

bool starts_with_include(std::string_view word) {
    return word.size() >= 8 && lower(word.substr(0, 8)) == "include:";
}

// One domain per line: leading blanks skipped, empty and '#' lines ignored,
// the rest of the line taken whole.
domain_list *domains_from_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        verb_printf("Failed to open file %s: %m\n", path.c_str());
        return nullptr;
    }
    domain_list *head = nullptr, **tail = &head;
    std::string line;
    // An int, so that EOF stays distinct from the byte 0xff.
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        // Noted before the line is examined, so a last line without a newline is still processed
        // and the continue below still ends the loop at end of file.
        more = c != EOF;
        std::string_view v(line);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        if (v.empty() || v.front() == '#') continue;
        if (domain_list *d = make_domain(v)) {
            *tail = d;
            tail = &d->next;
        }
    }
    std::fclose(f);
    return head;
}

}  // namespace

// Only the first word is tested for "include:", and when it matches the domains come from the file
// alone. A file that cannot be opened leaves a rule with an empty list, not a null result.
dom_rule *make_dom_rule(const std::vector<std::string> &words) {
    auto *r = alloc_record<dom_rule>("make_dom_rule(): 1");
    if (!r) return nullptr;
    r->kind = DOM_RULE_LIST;
    if (!words.empty() && starts_with_include(words.front())) {
        r->domains = domains_from_file(words.front().substr(8));
        return r;
    }
    domain_list **tail = &r->domains;
    for (const std::string &w : words) {
        if (domain_list *d = make_domain(w)) {
            *tail = d;
            tail = &d->next;
        }
    }
    return r;
}

void free_dom_rules(dom_rule *r) {
    while (r) {
        dom_rule *next = r->next;
        free_domains(r->domains);
        xfree(r);
        r = next;
    }
}

void free_group_rules(group_rules *r) {
    if (!r) return;
    free_dom_rules(r->allow);
    free_dom_rules(r->deny);
    xfree(r);
}

// Tries the name as a numeric address first, which needs no lookup, then takes the resolver's
// first answer. The port stays zero.
bool resolve_ipv4(const char *name, sockaddr_in *sa) {
    std::memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, name, &sa->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    // The AF_INET hint is what makes this cast valid. The address is copied out before
    // freeaddrinfo() releases the result.
    sa->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace quib::acl
