/*
 * Serves the metrics and status pages over HTTP, one request per connection. open_metrics_socket()
 * turns the configured address into a listening socket; serve_metrics_connection() works on an
 * accepted one, reading up to the blank line that ends the head. listener_answer() then picks the
 * page and returns the whole response as text, without touching a socket itself. The caller closes
 * the connection.
 */
#include "metrics_listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "metrics.h"
#include "report.h"
#include "status_page.h"

namespace qbctl {

namespace {

// Checked before each read of up to 1024 bytes, so a head can reach 9216 bytes before it is
// refused.
constexpr size_t kMaxHead = 8192;
// Limits each single recv() or send(), not the request as a whole.
constexpr int kTimeoutSec = 10;
constexpr int kBacklog = 16;

// For HEAD the Content-Length still tells the size of the body left out. extra must hold complete
// header lines, each with its CR LF, because the blank line follows it directly.
std::string answer(const char *status, const char *type, const std::string &body, bool head,
                   const char *extra = "") {
    std::string out;
    appendf(out,
            "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n%s\r\n",
            status, type, body.size(), extra);
    if (!head) out += body;
    return out;
}

// send() may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE.
bool send_all(int so, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = send(so, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int open_metrics_socket(const std::string &address, std::string &why) {
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[::1]:9100" gives "[::1]" and "9100", and the brackets are removed below.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        why = "metrics address " + address + " has no port (host:port)";
        return -1;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    // An empty host, as in ":9100", is passed as null, which with AI_PASSIVE means all local
    // addresses. The port must be a number.
    if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found)) {
        why = "metrics address " + address + ": " + gai_strerror(rc);
        return -1;
    }
    int so = -1;
    // The first address that can be bound and listened on wins. A failed try may leave text in why
    // even if a later one succeeds, so callers must go by the return value.
    for (addrinfo *a = found; a && so < 0; a = a->ai_next) {
        so = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (so < 0) continue;
        const int one = 1;
        setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(so, a->ai_addr, a->ai_addrlen) != 0 || listen(so, kBacklog) != 0) {
            // Built before close(), which could change errno.
            why = "metrics address " + address + ": " + std::strerror(errno);
            close(so);
            so = -1;
        }
    }
    freeaddrinfo(found);
    return so;
}

std::string listener_answer(const std::string &request_head, const std::function<std::string()> &metrics,
                            const std::function<std::string()> &status) {
    const size_t end = request_head.find_first_of("\r\n");
    const std::string line = request_head.substr(0, end);
    const size_t sp1 = line.find(' ');
    // A missing first space makes sp2 npos too, so the one test below covers both.
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return answer("400 Bad Request", "text/plain", "bad request\n", false);
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // "/metrics?x=1" is served as "/metrics"; without a question mark the target stays whole.
    target = target.substr(0, target.find('?'));
    const bool head = method == "HEAD";
    if (method != "GET" && !head)
        return answer("405 Method Not Allowed", "text/plain", "only GET /metrics and GET /status\n", false,
                      "Allow: GET, HEAD\r\n");
    // The figures are only gathered for a request that asks for them.
    if (target == "/metrics")
        return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics(), head);
    if (target == "/status")
        return answer("200 OK", "text/html; charset=utf-8", status(), head, "Cache-Control: no-store\r\n");
    return answer("404 Not Found", "text/plain", "only GET /metrics and GET /status\n", head);
}

std::string metrics_answer(const std::string &request_head, const std::string &metrics_text) {
    // The one text serves both pages, but under /status it is still labelled as HTML.
    const auto text = [&] { return metrics_text; };
    return listener_answer(request_head, text, text);
}

void serve_metrics_connection(int so, int refresh) {
    timeval t{kTimeoutSec, 0};
    setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(so, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    std::string head;
    char buf[1024];
    // Bare line feeds are accepted as well. The search covers all that has arrived, so a blank
    // line split over two reads is found.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() > kMaxHead) {
            send_all(so, answer("431 Request Header Fields Too Large", "text/plain",
                                "request head too large\n", false));
            return;
        }
        const ssize_t n = recv(so, buf, sizeof buf, 0);
        // A peer that closes or stays silent past the timeout gets no answer.
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    send_all(so, listener_answer(
                     head, [] { return format_metrics(take_metrics_snapshot()); },
                     [refresh] { return format_status_page(take_status_view(refresh)); }));
    // Marks the end of the answer for the peer while the caller still drains its remaining input
    // before closing.
    shutdown(so, SHUT_WR);
}

}  // namespace qbctl
