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

constexpr int kTrace = LOG_DBG | LOG_FTP;

// Six numbers "h1,h2,h3,h4,p1,p2" behind the last '(' of the reply's last line.
bool parse_pasv(std::string_view reply, sockaddr_in *sa) {
    // The reply's last line.
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.remove_suffix(1);
    const size_t nl = reply.find_last_of("\r\n");
    std::string_view last = nl == std::string_view::npos ? reply : reply.substr(nl + 1);
    const size_t open = last.rfind('(');
    if (open == std::string_view::npos) return false;
    std::string nums(last.substr(open + 1));
    const char *p = nums.c_str();
    long v[6];
    for (int i = 0; i < 6; ++i) {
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
    sa->sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    return true;
}

bool try_passive(ftp_ctx *ctx) {
    BuffChain reply(alloc_buff(64));
    buff *rb = reply.get();
    if (!rb) return false;
    int off = 0;
    my_xlog(kTrace, "try_passive(): ftp_srv: ---> PASV.\n");
    if (!send_command(ctx, "PASV\r\n")) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "try_passive(): Error sending PASV.\n");
        return false;
    }
    int code;
    int start;
    do {
        start = off;
        code = read_reply(ctx, rb, &off, "try_passive", "PASS");
    } while (code == 226);
    if (code < 200 || code >= 300) return false;
    sockaddr_in sa{};
    if (!parse_pasv(std::string_view(rb->data + start, static_cast<size_t>(off - start)), &sa)) {
        my_xlog(kTrace, "try_passive(): Unrecognized format of PASV answer.\n");
        return false;
    }
    if (sa.sin_addr.s_addr != ctx->server_addr.s_addr) {
        char named[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, named, sizeof named);
        my_xlog(LOG_NOTICE | LOG_DBG | LOG_FTP, "try_passive(): PASV names another host (%s): refused.\n", named);
        return false;
    }
    Fd so(socket(AF_INET, SOCK_STREAM, 0));
    if (so.get() < 0) {
        my_xlog(kTrace, "try_passive(): Can't create socket: %m\n");
        return false;
    }
    bind_server_so(so.get(), ctx->rq);
    if (connect(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        my_xlog(kTrace, "try_passive(): PASV connect: %m\n");
        return false;
    }
    ctx->data = so.release();
    return true;
}

bool try_port(ftp_ctx *ctx) {
    Fd so(socket(AF_INET, SOCK_STREAM, 0));
    if (so.get() < 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't create socket: %m\n");
        return false;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(ctx->control, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't getsockname: %m\n");
        return false;
    }
    local.sin_port = 0;
    if (bind(so.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't bind for PORT: %m\n");
        return false;
    }
    len = sizeof local;
    if (getsockname(so.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't do 2-nd getsockname: %m\n");
        return false;
    }
    const uint32_t a = ntohl(local.sin_addr.s_addr);
    const unsigned port = ntohs(local.sin_port);
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255, port >> 8, port & 255);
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
    if (listen(so.get(), 5) != 0) {
        my_xlog(LOG_SEVERE, "try_port(): Can't accept: %m\n");
        return false;
    }
    ctx->data = so.release();
    return true;
}

}  // namespace

bool accept_data(ftp_ctx *ctx, const char *who) {
    if (!ctx->port_mode) return ctx->data >= 0;
    if (ctx->data < 0) return false;
    Fd listener(ctx->data);
    ctx->data = -1;
    if (wait_readable(listener.get(), 10000) <= 0) {
        my_xlog(kTrace, "%s(): No data connection in time.\n", who);
        return false;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    Fd so(accept(listener.get(), reinterpret_cast<sockaddr *>(&from), &len));
    if (so.get() < 0) {
        my_xlog(kTrace, "%s(): Can't accept: %m\n", who);
        return false;
    }
    if (from.sin_addr.s_addr != ctx->server_addr.s_addr) {
        my_xlog(LOG_NOTICE | LOG_DBG | LOG_FTP, "%s(): Data connection from another host: refused.\n", who);
        return false;
    }
    ctx->data = so.release();
    return true;
}

bool open_data_connection(ftp_ctx *ctx) {
    ctx->port_mode = 0;
    if (try_passive(ctx)) return true;
    if (try_port(ctx)) {
        ctx->port_mode = 1;
        return true;
    }
    return false;
}

}  // namespace quib::ftp
