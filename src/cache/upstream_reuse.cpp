#include "cache/upstream_reuse.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <strings.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "config/acl_types.h"
#include "acl/decisions.h"
#include "cache/destination.h"
#include "cache/engine_util.h"
#include "config/settings.h"
#include "util/outgoing.h"
#include "quib/dns.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::engine {

// Origin connections are kept for plain fetches (GET and HEAD without a
// body, which may be sent again) of requests whose redirector modules cannot hand over
// sockets of their own.
namespace {

bool keepable_request(request *rq) {
    if (rq->meth != METH_GET && rq->meth != METH_HEAD) return false;
    if (rq->content_length > 0 || (rq->flags & RQ_HAS_CHUNKED_BODY)) return false;
    return !(rq->redir_mods && rq->redir_mods->list);
}

}  // namespace

// A TLS connection is only for the name its certificate was verified for.
uint64_t tls_name_of(const char *host) {
    const uint64_t h = std::hash<std::string_view>{}(host ? host : "");
    return h ? h : 1;
}

bool origin_key(request *rq, upstream_key &key) {
    if (!keepable_request(rq)) return false;
    // The pool is asked for the address a new connection would go to.
    sockaddr_storage ss{};
    if (!destination_address(rq, rq->url.host, &ss) || ss.ss_family != AF_INET) return false;
    key.addr = reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr;
    key.port = htons(static_cast<uint16_t>(rq->url.port));
    if (rq->url.proto && strcasecmp(rq->url.proto, "https") == 0) key.tls_name = tls_name_of(rq->url.host);
    {
        quib::ReadGuard config(config_lock);
        key.from = get_bind_acl_addr(rq);
    }
    if (!key.from) key.from = rq->conn_from_sa.sin_addr.s_addr;
    return true;
}

// Parent connections are kept the same way, unless local destinations
// are configured: those go direct, which only a new connect decides.
bool parent_key(request *rq, const parent_settings &parent, upstream_key &key) {
    if (!keepable_request(rq)) return false;
    {
        quib::ReadGuard config(config_lock);
        if (quib::cfg().local_domains || quib::cfg().local_networks) return false;
        key.from = quib::connect_from.enabled ? quib::connect_from.sa.sin_addr.s_addr : 0;
    }
    sockaddr_in sa{};
    if (parent.host.empty() || str_to_sa(parent.host.c_str(), &sa) != 0) return false;
    key.addr = sa.sin_addr.s_addr;
    key.port = htons(static_cast<uint16_t>(parent.port));
    if (parent.tls) key.tls_name = tls_name_of(parent.host.c_str());
    return true;
}

// A request on a connection that may be kept goes as HTTP/1.1 without the
// close the builders ask for (RFC 9112 section 9.3: persistence is the
// default); most origins close after an HTTP/1.0 request.
void keep_connection_open(std::string &text) {
    const size_t line_end = text.find("\r\n");
    if (line_end != std::string::npos && line_end >= 8 &&
        text.compare(line_end - 8, 8, "HTTP/1.0") == 0)
        text[line_end - 1] = '1';
    const size_t close_line = text.find("\r\nConnection: close\r\n");
    if (close_line != std::string::npos) text.erase(close_line + 2, std::strlen("Connection: close\r\n"));
}

// A kept connection the origin closed meanwhile shows it by closing (or
// resetting) before the first answer byte.
answer_start answer_starts(int so, long long timeout_ms) {
    pollfd p{so, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(timeout_ms));
    if (rc == 0) return answer_start::slow;
    char byte;
    if (rc < 0 || recv(so, &byte, 1, MSG_PEEK) != 1) return answer_start::gone;
    return answer_start::started;
}

}  // namespace quib::engine
