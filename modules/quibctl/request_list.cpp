/*
 * Parses the filter words of a request listing, decides which requests pass, and writes the record
 * of one request. parse_request_filters turns each recognised word into a RequestFilter through
 * filter_of; passes_filters tests a RequestView against the whole set, and format_request prints
 * it. No state is shared, and the caller supplies now, so filtering and printed age agree when
 * both get the same value.
 */
#include "request_list.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "report.h"

namespace qbctl {

namespace {

// strtol needs a terminated string, which a view does not promise, hence the copy. Text without a
// leading number gives 0, and trailing text is ignored: "60s" is 60.
long number_of(std::string_view text) {
    std::string copy(text);
    return std::strtol(copy.c_str(), nullptr, 10);
}

std::optional<RequestFilter> filter_of(std::string_view word) {
    // The prefixes are all four characters long; without this check substr(4) would throw on a
    // shorter word.
    if (word.size() < 4) return std::nullopt;
    std::string_view value = word.substr(4);
    if (starts_with_nocase(word, "age>"))
        return RequestFilter{FilterKind::AgeAbove, number_of(value), {}, 0};
    if (starts_with_nocase(word, "age<"))
        return RequestFilter{FilterKind::AgeBelow, number_of(value), {}, 0};
    if (starts_with_nocase(word, "dst="))
        return RequestFilter{FilterKind::Destination, 0, std::string(value), 0};
    if (starts_with_nocase(word, "src=")) {
        RequestFilter f{FilterKind::Source, 0, {}, 0};
        std::string name(value);
        sockaddr_storage ss{};
        if (str_to_ss(name.c_str(), &ss) == 0) {
            if (ss.ss_family == AF_INET6) {
                f.v6 = true;
                f.address6 = reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr;
            } else {
                f.address = reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr;
            }
        } else {
            // The filter is still returned, with address 0 and v6 false, so it matches only an
            // IPv4 client address of 0.0.0.0. Dropping it would widen the list instead.
            my_xlog(LOG_SEVERE, "Failed to resolve %s\n", name.c_str());
        }
        return f;
    }
    return std::nullopt;
}

std::string address_text(const sockaddr_in &sa) {
    char buf[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf)) buf[0] = '\0';
    return buf;
}

// "a.b.c.d:port", or "[v6]:port" when the IPv6 address is set.
std::string endpoint_text(const sockaddr_in &sa, const sockaddr_in6 &sa6) {
    if (sa6.sin6_family != AF_INET6) return address_text(sa) + ":" + std::to_string(ntohs(sa.sin_port));
    char buf[INET6_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET6, &sa6.sin6_addr, buf, sizeof buf)) buf[0] = '\0';
    return std::string("[") + buf + "]:" + std::to_string(ntohs(sa6.sin6_port));
}

}  // namespace

std::vector<RequestFilter> parse_request_filters(std::string_view words) {
    std::vector<RequestFilter> filters;
    while (!words.empty()) {
        size_t start = words.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        words.remove_prefix(start);
        size_t end = words.find_first_of(" \t");
        std::string_view word = words.substr(0, end);
        if (auto f = filter_of(word)) filters.push_back(std::move(*f));
        // When no blank follows, end is npos, which substr accepts but remove_prefix does not; the
        // whole rest is taken off, which ends the loop.
        words.remove_prefix(end == std::string_view::npos ? words.size() : end);
    }
    return filters;
}

// A request must satisfy every filter, so an empty list passes everything and two src= filters
// with different addresses pass nothing. Age limits are strict: at an age of 60, neither age>60
// nor age<60 holds.
bool passes_filters(const std::vector<RequestFilter> &filters, const RequestView &rq, time_t now) {
    const long age = static_cast<long>(now - rq.request_time);
    for (const RequestFilter &f : filters) {
        switch (f.kind) {
        case FilterKind::AgeAbove:
            if (!(age > f.seconds)) return false;
            break;
        case FilterKind::AgeBelow:
            if (!(age < f.seconds)) return false;
            break;
        case FilterKind::Destination:
            if (!rq.host || !equals_nocase(*rq.host, f.host)) return false;
            break;
        case FilterKind::Source:
            // The family is compared first so that an IPv6 client is never judged by its IPv4
            // field, nor the reverse.
            if (f.v6 != (rq.client6.sin6_family == AF_INET6)) return false;
            if (f.v6 ? std::memcmp(&rq.client6.sin6_addr, &f.address6, sizeof f.address6) != 0
                     : rq.client.sin_addr.s_addr != f.address)
                return false;
            break;
        }
    }
    return true;
}

std::string format_request(const RequestView &rq, time_t now) {
    const int age = static_cast<int>(now - rq.request_time);
    std::string out;
    if (rq.method) out += *rq.method + " ";
    if (rq.proto) out += *rq.proto + "://";
    if (rq.host) out += *rq.host;
    if (rq.path) out += *rq.path;
    out += "\n";
    appendf(out, " %s->%s\n", endpoint_text(rq.client, rq.client6).c_str(),
            endpoint_text(rq.local, rq.local6).c_str());
    if (rq.tag) appendf(out, " Tag: %s\n", rq.tag->c_str());
    // An age of 0, or a request dated after now, gives a rate of 0 instead of a division by zero
    // or a negative rate; 5000 bytes in 10 seconds show as 500.00 B/s.
    const double received_rate = age > 0 ? static_cast<double>(rq.doc_received) / age : 0.0;
    const double sent_rate = age > 0 ? static_cast<double>(rq.sent) / age : 0.0;
    appendf(out, " Doc size: %d,\n received: %d Bytes (%.2f B/s)\n sent:     %d Bytes (%.2f B/s)\n",
            rq.doc_size, rq.doc_received, received_rate, rq.sent, sent_rate);
    appendf(out, " Rq. age: %d\n", age < 0 ? 0 : age);
    out += "---\n";
    return out;
}

}  // namespace qbctl
