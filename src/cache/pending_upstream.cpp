// Minimal upstream builders and connect functions, defined weak: the
// upstream subsystem's own definitions replace them at link time (and this
// file is deleted when they arrive).  Enough for direct fetches and a
// parent: request line, the client's headers without hop-by-hop ones, a
// Host line when the client sent none, "Connection: close".
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cache/engine_deps.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"

#define QUIB_WEAK __attribute__((weak))

namespace {

// Each length takes in the colon, so only the whole name matches, in upper or lower case:
// "Connection:" is dropped, "Connection-Id:" is kept.
bool dropped_header(const char *attr) {
    return strncasecmp(attr, "Proxy-Connection:", 17) == 0 ||
           strncasecmp(attr, "Proxy-Authorization:", 20) == 0 ||
           strncasecmp(attr, "Connection:", 11) == 0;
}

// Completes the request line that both builders pass in. The text goes out in this order: extra,
// Host, the client's kept headers, the parent's credentials, the closing blank line. The caller
// owns the returned xmalloc'ed string, or gets null when the allocation fails.
char *finish_request(std::string text, const char *extra, request *rq, url *u) {
    if (extra) text += extra;
    if (!(rq->flags & RQ_HAS_HOST) && u->host) text += std::string("Host: ") + u->host + "\r\n";
    for (av *a = rq->av_pairs; a; a = a->next) {
        if (!a->attr || dropped_header(a->attr)) continue;
        text += a->attr;
        // a->attr carries its own colon, as the names in dropped_header show, so one space is
        // enough.
        text += ' ';
        text += a->val ? a->val : "";
        text += "\r\n";
    }
    // Takes the place of the client's own Proxy-Authorization, which the loop dropped; the flag
    // test keeps the parent's credentials out of requests marked as served direct.
    if (rq->peer_auth && !(rq->flags & RQ_SERVED_DIRECT))
        text += std::string("Proxy-Authorization: Basic ") + rq->peer_auth + "\r\n";
    text += "Connection: close\r\n\r\n";
    char *out = static_cast<char *>(xmalloc(static_cast<int>(text.size() + 1), "build_request(): text"));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const char *version_of(url *u) { return u->httpv ? u->httpv : "HTTP/1.0"; }

int connect_to(sockaddr_in sa) {
    // The Fd closes the socket when connect fails; release() passes the open descriptor to the
    // caller, who must close it.
    quib::Fd so(socket(AF_INET, SOCK_STREAM, 0));
    if (!so.valid()) return -1;
    if (connect(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    return so.release();
}

// Returns -2 for a missing or unresolved name and -1 for a failed socket or connect, so that
// origin() can choose its error page.
int connect_host(const char *host, int port) {
    sockaddr_in sa{};
    if (!host || str_to_sa(host, &sa) != 0) return -2;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return connect_to(sa);
}

int origin(int client_so, url *u, request *rq, bool silent) {
    const int so = connect_host(u->host, u->port ? u->port : 80);
    if (so >= 0) return so;
    if (!silent) {
        if (so == -2)
            quib::engine::error_page(client_so, "Can't translate name to address", u->host, 4, rq);
        else
            quib::engine::error_page(client_so, "Can't connect to host.", strerror(errno), 7, rq);
    }
    // The -2 stays inside: callers see one failure value.
    return -1;
}

}  // namespace

extern "C" {

QUIB_WEAK char *build_direct_request(const char *method, url *u, const char *extra, request *rq,
                                     int) {
    if (!method || !u || !rq) return nullptr;
    std::string line = std::string(method) + " " + (u->path ? u->path : "/") + " " + version_of(u) + "\r\n";
    return finish_request(std::move(line), extra, rq, u);
}

QUIB_WEAK char *build_parent_request(const char *method, url *u, const char *extra, request *rq,
                                     int flags) {
    if (!method || !u || !rq) return nullptr;
    // Has to agree with parent_connect, which connects to the origin under the same flag; the
    // origin gets the path alone.
    if (rq->flags & RQ_GO_DIRECT) return build_direct_request(method, u, extra, rq, flags);
    std::string line = std::string(method) + " " + (u->proto ? u->proto : "http") + "://" +
                       (u->host ? u->host : "") + ":" + std::to_string(u->port ? u->port : 80) +
                       (u->path ? u->path : "/") + " " + version_of(u) + "\r\n";
    return finish_request(std::move(line), extra, rq, u);
}

QUIB_WEAK int server_connect(int client_so, url *u, request *rq) { return origin(client_so, u, rq, false); }
QUIB_WEAK int server_connect_silent(int client_so, url *u, request *rq) {
    return origin(client_so, u, rq, true);
}

QUIB_WEAK int parent_connect(int client_so, const char *host, int port, request *rq) {
    if (rq->flags & RQ_GO_DIRECT) return server_connect(client_so, &rq->url, rq);
    const int so = connect_host(host, port);
    if (so >= 0) return so;
    quib::engine::error_page(client_so, "Can't connect to parent", strerror(errno), 7, rq);
    return -1;
}
QUIB_WEAK int parent_connect_silent(int client_so, const char *host, int port, request *rq) {
    if (rq->flags & RQ_GO_DIRECT) return server_connect_silent(client_so, &rq->url, rq);
    const int so = connect_host(host, port);
    return so >= 0 ? so : -1;
}

// The address is already resolved, so there is no -2 case here, and unlike parent_connect this
// ignores RQ_GO_DIRECT. A null peer counts as a failed connect.
QUIB_WEAK int peer_connect(int client_so, sockaddr_in *peer, request *rq) {
    const int so = peer ? connect_to(*peer) : -1;
    if (so < 0) quib::engine::error_page(client_so, "Can't connect to parent", strerror(errno), 7, rq);
    return so;
}
QUIB_WEAK int peer_connect_silent(int, sockaddr_in *peer, request *) {
    return peer ? connect_to(*peer) : -1;
}

}  // extern "C"
