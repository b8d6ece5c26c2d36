// Named ACLs matched against a client request (and, for content_type,
// against the document answering it).
#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// Must stand before pcre2.h is included: it makes the unsuffixed pcre2_ names mean the 8-bit
// library, which fits the char strings matched here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "acl/acl_match.h"
#include "config/acl_regex.h"
#include "quib/module.h"
#include "quib/util.h"
#include "util/clock.h"
#include "util/pcre_match_data.h"
#include "util/text.h"

namespace {

// pcre2_match writes its results into the match data, so each thread keeps its own; the compiled
// patterns are only read and can be shared between threads.
thread_local quib::ThreadMatchData thread_match_data;

// The search is unanchored, so a pattern may match anywhere in the subject unless it carries its
// own anchors. A NULL subject or a pattern without compiled code counts as no match.
bool regex_search(acl_regex_data *d, const char *subject) {
    if (!subject) return false;
    const auto *code = static_cast<const pcre2_code *>(d->preg.re_pcre2_code);
    if (!code) return false;
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    // One slot for the whole match plus one per capture group: a pattern with two groups asks for
    // 3.
    pcre2_match_data *md = thread_match_data.with_room(captures + 1);
    if (!md) return false;
    // Negative results cover both "no match" and errors such as an exceeded match limit, so an
    // error reads as no match.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr) >= 0;
}

bool match_url_regex(acl_regex_data *d, const request *rq) {
    const url &u = rq->url;
    if (!u.proto || !u.host || !u.path) return false;
    const std::string full = std::string(u.proto) + "://" + u.host + u.path;
    return regex_search(d, full.c_str());
}

// The lookup compares in host byte order, so callers convert a network-order address first.
bool match_ip(const acl_ip_data *d, uint32_t addr_host_order) {
    return sorted_nets_lookup(d->sorted, d->num, addr_host_order) != nullptr;
}

// v6 when it holds an IPv6 address, else the IPv4 one.
bool match_ip_either(const acl_ip_data *d, const sockaddr_in &v4, const sockaddr_in6 &v6) {
    // The family field alone decides: an IPv6 address that is in no network is not tried again as
    // IPv4.
    if (v6.sin6_family == AF_INET6) return sorted_nets_lookup6(d->sorted, d->num, &v6.sin6_addr) != nullptr;
    return match_ip(d, ntohl(v4.sin_addr.s_addr));
}

// A range covers length ports starting at from: from 8000 with length 10 takes 8000 to 8009, and
// 8010 is outside.
bool match_ports(const acl_port_data *d, int port) {
    if (port == 0) return false;
    for (const port_range &r : d->ports) {
        // A zero length marks the end of the used ranges; entries behind it are not looked at.
        if (r.length == 0) break;
        if (port >= r.from && port < r.from + r.length) return true;
    }
    return false;
}

// Names compare whole and case-sensitively; a request without a user matches no list.
bool match_username(const string_list *names, const char *user) {
    if (!user) return false;
    for (; names; names = names->next)
        if (names->string && std::strcmp(names->string, user) == 0) return true;
    return false;
}

// The configured name need only be a prefix of the header's name, in any case, while the value is
// searched case-sensitively. A header with the right name but another value does not end the
// search, so repeated headers each get their chance.
bool match_header_substr(const acl_header_substr_data *d, const av *headers) {
    if (!d->header || !d->substr) return false;
    for (const av *h = headers; h; h = h->next)
        if (h->attr && d->header && quib::starts_with_nocase(h->attr, d->header) && h->val && std::strstr(h->val, d->substr))
            return true;
    return false;
}

// The first User-Agent header decides, even when its value is NULL.
const char *user_agent_of(const av *headers) {
    for (const av *h = headers; h; h = h->next)
        if (h->attr && quib::starts_with_nocase(h->attr, "user-agent")) return h->val;
    return nullptr;
}

// The charset chosen for the request's User-Agent must be the ACL's one.
bool match_user_charset(acl_charset_data *d, const av *headers) {
    const char *agent = user_agent_of(headers);
    if (!agent) return false;
    // Every thread that fills the cache stores the same lookup result.
    std::atomic_ref<charset *> cached(d->cs);
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // record behind it. A failed lookup leaves NULL, and the next request looks again.
    charset *mine = cached.load(std::memory_order_acquire);
    if (!mine) {
        mine = lookup_charset_by_name(charsets, d->name);
        cached.store(mine, std::memory_order_release);
    }
    const charset *chosen = lookup_charset_by_Agent(charsets, const_cast<char *>(agent));
    if (!chosen || !chosen->name) return false;
    // The name comparison also decides when the ACL's own lookup found nothing or the two lookups
    // gave different records of one name.
    return chosen == mine || std::strcmp(chosen->name, d->name) == 0;
}

// The stored reply's Content-Type (header name with or without its colon).
const char *content_type_of(const av *headers) {
    static constexpr std::string_view kName = "Content-Type";
    for (const av *h = headers; h; h = h->next) {
        // strncasecmp stops at the end of a shorter name, so past this test the name has at least
        // kName.size() characters and reading rest stays inside the string.
        if (!h->attr || strncasecmp(h->attr, kName.data(), kName.size()) != 0) continue;
        const char *rest = h->attr + kName.size();
        if (*rest == '\0' || (rest[0] == ':' && rest[1] == '\0')) return h->val;
    }
    return nullptr;
}

// Only the first len characters are compared, so parameters after the type do not matter:
// "text/html" with len 9 matches "text/html; charset=utf-8".
bool match_content_type(const acl_ct_data *d, const av *doc_headers) {
    const char *value = content_type_of(doc_headers);
    if (!value || !d->ct) return false;
    while (*value == ' ' || *value == '\t') ++value;
    return strncasecmp(value, d->ct, static_cast<size_t>(d->len)) == 0;
}

// The type tells what data points to, so each case must cast to the record the configuration
// reader stored for that type.
bool match_request(request *rq, named_acl *acl) {
    void *data = acl->data;
    switch (acl->type) {
    // Both variants run the same code; any difference in case handling has to be in the compiled
    // pattern already.
    case ACL_URLREGEX:
    case ACL_URLREGEXI:
        return match_url_regex(static_cast<acl_regex_data *>(data), rq);
    case ACL_PATHREGEX:
    case ACL_PATHREGEXI:
        return regex_search(static_cast<acl_regex_data *>(data), rq->url.path);
    case ACL_DSTDOM_REGEX:
        return regex_search(static_cast<acl_regex_data *>(data), rq->url.host);
    case ACL_USERCHARSET:
        return match_user_charset(static_cast<acl_charset_data *>(data), rq->av_pairs);
    case ACL_SRC_IP:
        return match_ip_either(static_cast<acl_ip_data *>(data), rq->client_sa, rq->client_sa6);
    case ACL_DST_IP:
        return match_ip_either(static_cast<acl_ip_data *>(data), rq->dst_sa, rq->dst_sa6);
    case ACL_METHOD:
        return rq->method && strcasecmp(rq->method, static_cast<const char *>(data)) == 0;
    case ACL_PORT:
        return match_ports(static_cast<acl_port_data *>(data), rq->url.port);
    case ACL_DSTDOM:
        return match_domain(static_cast<domain_list *>(data), rq->url.host) != nullptr;
    case ACL_TIME:
        return window_matches(static_cast<denytime *>(data), quib::clock_now()) != 0;
    case ACL_USERNAME:
        return match_username(static_cast<string_list *>(data), rq->user);
    case ACL_HEADER_SUBSTR:
        return match_header_substr(static_cast<acl_header_substr_data *>(data), rq->av_pairs);
    case ACL_CONTENT_TYPE:   // needs the document
    case ACL_SRCDOM:
    case ACL_SRCDOM_REGEX:
    default:
        return false;
    }
}

}  // namespace

extern "C" int rq_match_named_acl(request *rq, named_acl *acl) {
    if (!rq || !acl || !acl->data) return 0;
    return match_request(rq, acl) ? 1 : 0;
}

extern "C" int obj_rq_match_named_acl(av *doc_headers, named_acl *acl, request *rq) {
    if (!acl || !acl->data) return 0;
    // Tested before the request is touched, so this type can be decided with a NULL rq; for the
    // other types a NULL rq gives 0.
    if (acl->type == ACL_CONTENT_TYPE)
        return match_content_type(static_cast<acl_ct_data *>(acl->data), doc_headers) ? 1 : 0;
    return rq_match_named_acl(rq, acl);
}

// With duplicate ids the earliest entry in the list wins.
extern "C" named_acl *named_acl_by_id(named_acl *list, int id) {
    for (; list; list = list->next)
        if (list->id == id) return list;
    return nullptr;
}
