// The "requests" command: filters over the active requests and the text of
// each request that passes them.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbctl {

enum class FilterKind { AgeAbove = 1, AgeBelow = 2, Destination = 3, Source = 4 };

struct RequestFilter {
    FilterKind  kind;
    long        seconds = 0;      // age filters
    std::string host;             // Destination
    in_addr_t   address = 0;      // Source, network order; 0 when it did not resolve
    in6_addr    address6{};       // Source, when it is an IPv6 address
    bool        v6 = false;
};

// Splits the words at blanks; "age>N", "age<N", "dst=HOST" and "src=ADDR"
// (prefixes in any case) become filters, other words are passed over.
std::vector<RequestFilter> parse_request_filters(std::string_view words);

// What the list shows of one request, copied while its row is locked.
struct RequestView {
    sockaddr_in client{};
    sockaddr_in local{};
    // An IPv6 client and the address it reached (family 0 for IPv4 clients).
    sockaddr_in6 client6{};
    sockaddr_in6 local6{};
    time_t      request_time = 0;
    int         doc_size = 0;
    int         doc_received = 0;
    int         sent = 0;
    // Texts of the request line and the tag; absent when unknown or when
    // they may not be read safely.
    std::optional<std::string> method, proto, host, path, tag;
};

bool passes_filters(const std::vector<RequestFilter> &filters, const RequestView &rq, time_t now);

// One request's record: the request line, the connection line, the tag
// line, the transfer lines, the age and the "---" separator.
std::string format_request(const RequestView &rq, time_t now);

}  // namespace qbctl
