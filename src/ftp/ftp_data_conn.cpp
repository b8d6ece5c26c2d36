// Data connections of the FTP conversation: PASV (connect to the address
// the server names) and PORT (listen, the server connects).  Either way
// only the server's own address is accepted, so a server cannot point the
// proxy at a third host (FTP bounce).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/upstream.h"
#include "ftp/ftp_ctx.h"
#include "quib/log.h"
#include "util/raii.h"

namespace quib::ftp {
namespace {

// Gives the conversation its data connection and leaves it in ctx->data. open_data_connection
// tries EPSV, PASV, PORT and EPRT in that order and moves on when one fails; for an IPv6 server
// PASV and PORT are left out, as their form holds only an IPv4 address. The passive modes connect
// at once, while the port modes leave a listener that accept_data later replaces with the accepted
// connection. ctx->server_addr must hold the control connection's peer beforehand, since hosts are
// compared with it or taken from it.
constexpr int kTrace = LOG_DBG | LOG_FTP;

// Six numbers "h1,h2,h3,h4,p1,p2" behind the last '(' of the reply's last line.
bool parse_pasv(std::string_view reply, sockaddr_in *sa) {
    // The reply's last line.
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.remove_suffix(1);
    // Only the last line is searched, so a bracket in the earlier text of a multi-line reply is
    // not taken for the address.
    const size_t nl = reply.find_last_of("\r\n");
    std::string_view last = nl == std::string_view::npos ? reply : reply.substr(nl + 1);
    const size_t open = last.rfind('(');
    if (open == std::string_view::npos) return false;
    std::string nums(last.substr(open + 1));
    const char *p = nums.c_str();
    long v[6];
    for (int i = 0; i < 6; ++i) {
        // The digit test comes before strtol, which by itself would accept blanks and a sign. A
        // number too long for its type comes back as LONG_MAX and fails the range check.
        if (*p < '0' || *p > '9') return false;
        char *end = nullptr;
        v[i] = std::strtol(p, &end, 10);
        if (v[i] < 0 || v[i] > 255) return false;
        p = end;
        if (i < 5) {
            if (*p != ',') return false;
            ++p;
        }
    }
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(static_cast<uint32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]));
    // The port arrives as two bytes, the high one first: 19,137 gives 19 * 256 + 137 = 5001.
    sa->sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    return true;
}

bool is_v6(const ftp_ctx *ctx) { return ctx->server_addr.ss_family == AF_INET6; }

socklen_t addr_len(const sockaddr_storage &ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage &ss, unsigned port) {
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(static_cast<uint16_t>(port));
}

unsigned get_port(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
}

// The same host, whatever the port.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
}

// A command whose reply to judge may follow the 226 of the last transfer;
// the code and where that reply starts in rb.
int passive_reply(ftp_ctx *ctx, buff *rb, const char *what, int *start) {
    int off = 0, code;
    // start is noted before each read, so after the loop it marks the reply to judge and not a 226
    // skipped ahead of it. A failed read gives -1, which also ends the loop.
    do {
        *start = off;
        code = read_reply(ctx, rb, &off, "try_passive", what);
    } while (code == 226);
    return code;
}

// Leaves ctx->data alone on failure: the Fd closes the socket at every early return, and only
// release hands it over to ctx.
bool connect_data(ftp_ctx *ctx, sockaddr_storage &sa) {
    Fd so(socket(sa.ss_family, SOCK_STREAM, 0));
    if (so.get() < 0) {
        my_xlog(kTrace, "try_passive(): Can't create socket: %m\n");
        return false;
    }
    bind_server_so(so.get(), ctx->rq);
    if (connect(so.get(), reinterpret_cast<sockaddr *>(&sa), addr_len(sa)) != 0) {
        my_xlog(kTrace, "try_passive(): PASV connect: %m\n");
        return false;
    }
    ctx->data = so.release();
    return true;
}

// EPSV (RFC 2428): the server names only a port; the host is the control
// connection's peer, for either address family.
bool try_epsv(ftp_ctx *ctx) {
    BuffChain reply(alloc_buff(64));
    if (!reply) return false;
    my_xlog(kTrace, "try_passive(): ftp_srv: ---> EPSV.\n");
    if (!send_command(ctx, "EPSV\r\n")) return false;
    int start = 0;
    const int code = passive_reply(ctx, reply.get(), "EPSV", &start);
    // Any other code, a refusal included, returns false, and open_data_connection goes on to the
    // next mode.
    if (code != 229) return false;
    const int port = parse_epsv_port(std::string_view(reply->data + start, static_cast<size_t>(reply->used - start)));
    if (port <= 0) {
        my_xlog(kTrace, "try_passive(): Unrecognized format of EPSV answer.\n");
        return false;
    }
    sockaddr_storage sa = ctx->server_addr;
    set_port(sa, static_cast<unsigned>(port));
    return connect_data(ctx, sa);
}

bool try_passive(ftp_ctx *ctx) {
    BuffChain reply(alloc_buff(64));
    buff *rb = reply.get();
    if (!rb) return false;
    my_xlog(kTrace, "try_passive(): ftp_srv: ---> PASV.\n");
    if (!send_command(ctx, "PASV\r\n")) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "try_passive(): Error sending PASV.\n");
        return false;
    }
    int start = 0;
    const int code = passive_reply(ctx, rb, "PASS", &start);
    if (code < 200 || code >= 300) return false;
    sockaddr_in named{};
    if (!parse_pasv(std::string_view(rb->data + start, static_cast<size_t>(rb->used - start)), &named)) {
        my_xlog(kTrace, "try_passive(): Unrecognized format of PASV answer.\n");
        return false;
    }
    sockaddr_storage sa{};
    std::memcpy(&sa, &named, sizeof named);
    // The comparison leaves out the port, which is expected to differ from that of the control
    // connection.
    if (!same_host(sa, ctx->server_addr)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &named.sin_addr, text, sizeof text);
        my_xlog(LOG_NOTICE | LOG_DBG | LOG_FTP, "try_passive(): PASV names another host (%s): refused.\n", text);
        return false;
    }
    return connect_data(ctx, sa);
}

// PORT for IPv4, EPRT for IPv6 (or when PORT is refused): listen on the
// control connection's local address and tell the server where.
bool try_port(ftp_ctx *ctx, bool extended) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The control connection's local address is one the server is already talking to, so it can be
    // named in the command as it stands.
    if (getsockname(ctx->control, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't getsockname: %m\n");
        return false;
    }
    Fd so(socket(local.ss_family, SOCK_STREAM, 0));
    if (so.get() < 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't create socket: %m\n");
        return false;
    }
    // Port 0 lets the system choose a free one. The second getsockname reads back which, so bind
    // has to come before the command is written.
    set_port(local, 0);
    if (bind(so.get(), reinterpret_cast<sockaddr *>(&local), addr_len(local)) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't bind for PORT: %m\n");
        return false;
    }
    len = sizeof local;
    if (getsockname(so.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't do 2-nd getsockname: %m\n");
        return false;
    }
    const unsigned port = get_port(local);
    char cmd[128];
    if (extended) {
        char host[INET6_ADDRSTRLEN] = "";
        const bool v6 = local.ss_family == AF_INET6;
        const void *a = v6 ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 &>(local).sin6_addr)
                           : static_cast<const void *>(&reinterpret_cast<sockaddr_in &>(local).sin_addr);
        inet_ntop(local.ss_family, a, host, sizeof host);
        std::snprintf(cmd, sizeof cmd, "EPRT |%d|%s|%u|", v6 ? 2 : 1, host, port);
    } else {
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in &>(local).sin_addr.s_addr);
        // PORT takes address and port as decimal bytes, high byte first: port 50000 becomes
        // 195,80, as 195 * 256 + 80 = 50000. The ntohl above makes the shifts independent of the
        // machine's byte order.
        std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255,
                      a & 255, port >> 8, port & 255);
    }
    my_xlog(kTrace, "try_port(): ftp_srv: ---> `%s'\n", cmd);
    std::string line = std::string(cmd) + "\r\n";
    if (!send_command(ctx, line)) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "try_port(): Error sending PORT: %m\n");
        return false;
    }
    BuffChain reply(alloc_buff(64));
    buff *rb = reply.get();
    if (!rb) return false;
    int off = 0;
    int code;
    do code = read_reply(ctx, rb, &off, "try_port", "PORT");
    while (code == 226);
    if (code < 200 || code >= 300) return false;
    // The server connects at the transfer command that follows, not at PORT itself, so listening
    // after its reply is still in time.
    if (listen(so.get(), 5) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't accept: %m\n");
        return false;
    }
    ctx->data = so.release();
    return true;
}

}  // namespace

bool accept_data(ftp_ctx *ctx, const char *who) {
    // Without port mode connect_data has already made the connection, so this only reports whether
    // there is one.
    if (!ctx->port_mode) return ctx->data >= 0;
    if (ctx->data < 0) return false;
    // The listener moves into an Fd and ctx->data is reset, so every return from here closes it
    // and finish_conversation does not close the same descriptor again. After a failure ctx has no
    // data connection.
    Fd listener(ctx->data);
    ctx->data = -1;
    if (wait_readable(listener.get(), 10000) <= 0) {
        my_xlog(kTrace, "%s(): No data connection in time.\n", who);
        return false;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    Fd so(accept(listener.get(), reinterpret_cast<sockaddr *>(&from), &len));
    if (so.get() < 0) {
        my_xlog(kTrace, "%s(): Can't accept: %m\n", who);
        return false;
    }
    if (!same_host(from, ctx->server_addr)) {
        my_xlog(LOG_NOTICE | LOG_DBG | LOG_FTP, "%s(): Data connection from another host: refused.\n", who);
        return false;
    }
    ctx->data = so.release();
    return true;
}

bool open_data_connection(ftp_ctx *ctx) {
    ctx->port_mode = 0;
    if (try_epsv(ctx)) return true;
    if (!is_v6(ctx) && try_passive(ctx)) return true;
    if ((!is_v6(ctx) && try_port(ctx, false)) || try_port(ctx, true)) {
        // Set only once a listener stands, because accept_data uses it to tell a listener from a
        // connected socket.
        ctx->port_mode = 1;
        return true;
    }
    return false;
}

int parse_epsv_port(std::string_view reply) {
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.remove_suffix(1);
    const size_t open = reply.rfind('(');
    // At least four characters must follow the bracket, three delimiters and one more, so the
    // reads of in[0] to in[2] stay inside the text.
    if (open == std::string_view::npos || open + 4 >= reply.size()) return 0;
    std::string_view in = reply.substr(open + 1);
    // "(" d d d port d ")": the delimiter is any printable character.
    const char d = in[0];
    if (in[1] != d || in[2] != d) return 0;
    in.remove_prefix(3);
    long port = 0;
    size_t n = 0;
    while (n < in.size() && n < 6 && in[n] >= '0' && in[n] <= '9') port = port * 10 + (in[n++] - '0');
    // (|||6446|) gives 6446. The loop stops after six digits, so port cannot overflow; a seventh
    // digit fails here for not being the delimiter, and 100000 fails against 65535.
    if (n == 0 || n >= in.size() || in[n] != d || port <= 0 || port > 65535) return 0;
    return static_cast<int>(port);
}

}  // namespace quib::ftp
