// The FTP conversation for an ftp URL: route, control connection, login,
// data connection, and the decision between a file, a listing and an
// upload.  Runs in the client's thread with blocking sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl/decisions.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/obj_flags.h"
#include "config/settings.h"
#include "ftp/ftp_ctx.h"
#include "http/dispatch.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "quib/session.h"
#include "util/raii.h"
#include "util/xstrdup.h"

namespace quib::ftp {
namespace {

constexpr int kTrace = LOG_DBG | LOG_FTP;
constexpr int kNoAnswer = LOG_NOTICE | LOG_INFO | LOG_DBG;

// One command and its first reply, in a fresh reply buffer; the code, or -1.
int command(ftp_ctx *ctx, const std::string &text, const char *who, const char *what) {
    BuffChain rb(alloc_buff(64));
    if (!rb) {
        my_xlog(LOG_SEVERE, "%s(): Can't alloc mem.\n", who);
        return -1;
    }
    if (!send_command(ctx, text)) {
        my_xlog(kNoAnswer, "%s(): Error sending %s in ftp_fill_mem.\n", who, what);
        return -1;
    }
    int off = 0;
    return read_reply(ctx, rb.get(), &off, who, what);
}

// A command whose 1xx replies are passed over until the final reply.
int command_final(ftp_ctx *ctx, const std::string &text, const char *who, const char *what) {
    BuffChain rb(alloc_buff(64));
    if (!rb) {
        my_xlog(LOG_SEVERE, "%s(): Can't alloc mem.\n", who);
        return -1;
    }
    if (!send_command(ctx, text)) {
        my_xlog(kNoAnswer, "%s(): Error sending %s in ftp_fill_mem.\n", who, what);
        return -1;
    }
    int off = 0;
    int code;
    do code = read_reply(ctx, rb.get(), &off, who, what);
    while (code >= 100 && code < 200);
    return code;
}

int server_connect(ftp_ctx *ctx) {
    request *rq = ctx->rq;
    Fd so(socket(AF_INET, SOCK_STREAM, 0));
    if (so.get() < 0) {
        say_bad_request(ctx->client, "Can't create socket", strerror(errno), 5, rq);
        return -1;
    }
    bind_server_so(so.get(), rq);
    sockaddr_in sa{};
    if (str_to_sa(ctx->obj->url.host, &sa) != 0) {
        say_bad_request(ctx->client, "Can't translate name to address", ctx->obj->url.host, 4, rq);
        return -1;
    }
    sa.sin_port = htons(ctx->obj->url.port ? ctx->obj->url.port : 21);
    my_xlog(kTrace, "server_connect(): Connecting `%s' for `%s'.\n", ctx->obj->url.host, ctx->path);
    if (connect(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        say_bad_request(ctx->client, "Can't connect", strerror(errno), 7, rq);
        return -1;
    }
    ctx->server_addr = sa.sin_addr;
    ctx->control = so.release();
    return 0;
}

int get_server_greeting(ftp_ctx *ctx) {
    BuffChain rb(alloc_buff(64));
    if (!rb) {
        my_xlog(LOG_SEVERE, "get_server_greeting(): No space at ftp_fill_mem.\n");
        return -1;
    }
    int off = 0;
    for (;;) {
        const int code = read_reply(ctx, rb.get(), &off, "get_server_greeting", "greeting");
        if (code < 0) return -1;
        if (code >= 400) {
            my_xlog(kTrace, "get_server_greeting(): Server refused connection at ftp_fill_mem.\n");
            return -1;
        }
        if (code >= 200) return 0;
    }
}

int send_user_pass_type(ftp_ctx *ctx) {
    const url &u = ctx->rq->url;
    std::string user;
    if (u.login) {
        my_xlog(kTrace, "send_user_pass_type(): ftp_srv ---> `USER %s'\n", u.login);
        user = std::string("USER ") + u.login + "\r\n";
    } else {
        my_xlog(kTrace, "send_user_pass_type(): ftp_srv ---> `%s'\n", "USER anonymous");
        user = "USER anonymous\r\n";
    }
    int code = command_final(ctx, user, "send_user_pass_type", "USER");
    my_xlog(kTrace, "send_user_pass_type(): Server code: %d\n", code);
    if (code < 200 || code >= 400) return -1;
    if (code >= 300) {
        std::string pass;
        if (u.password) {
            pass = std::string("PASS ") + u.password + "\r\n";
        } else {
            std::string anon;
            {
                ReadGuard g(config_lock);
                if (anon_ftp_passw && *anon_ftp_passw) anon = anon_ftp_passw;
            }
            if (anon.empty()) anon = std::strchr(host_name, '.') ? std::string("quib@") + host_name : "quib@";
            pass = "PASS " + anon + "\r\n";
            my_xlog(kTrace, "send_user_pass_type(): ftp_srv ---> `%s'", pass.c_str());
        }
        code = command_final(ctx, pass, "send_user_pass_type", "PASS");
        if (code < 200 || code >= 300) return -1;
    }
    my_xlog(kTrace, "send_user_pass_type(): ftp_srv: ---> TYPE I\n");
    code = command_final(ctx, "TYPE I\r\n", "send_user_pass_type", "TYPE I");
    return code >= 200 && code < 300 ? 0 : -1;
}

void try_size(ftp_ctx *ctx) {
    const std::string cmd = std::string("SIZE ") + ctx->path + "\r\n";
    my_xlog(kTrace, "try_size(): ftp_srv: %s", cmd.c_str());
    BuffChain rb(alloc_buff(64));
    if (!rb || !send_command(ctx, cmd)) {
        set_obj_flags(ctx->obj, OBJ_DEAD);
        return;
    }
    int off = 0;
    const int start = 0;
    const int code = read_reply(ctx, rb.get(), &off, "try_size", "SIZE");
    if (code < 0) {
        set_obj_flags(ctx->obj, OBJ_DEAD);
        return;
    }
    if (code >= 300) return;
    std::string line(rb->data + start, static_cast<size_t>(off - start));
    const char *p = line.c_str() + (line.size() > 3 ? 3 : line.size());
    while (*p == ' ' || *p == '\t') ++p;
    const long n = std::strtol(p, nullptr, 10);
    ctx->size = n > 0 && n < INT32_MAX ? static_cast<unsigned>(n) : 0;
    ctx->rq->doc_size = static_cast<int>(ctx->size);
    my_xlog(kTrace, "try_size(): SIZE: %d\n", static_cast<int>(ctx->size));
}

int try_rest(ftp_ctx *ctx) {
    const std::string cmd = "REST " + std::to_string(ctx->rq->range_from) + "\r\n";
    my_xlog(kTrace, "try_rest(): ftp_srv: %s", cmd.c_str());
    const int code = command(ctx, cmd, "try_rest", "RETR");
    if (code < 100 || code >= 400) return -1;
    ctx->flags |= FTP_PARTIAL;
    return 0;
}

int try_retr(ftp_ctx *ctx) {
    const std::string cmd = std::string("RETR ") + ctx->path + "\r\n";
    my_xlog(kTrace, "try_retr(): ftp_srv: %s", cmd.c_str());
    const int code = command(ctx, cmd, "try_retr", "RETR");
    return code >= 100 && code < 300 ? 0 : -1;
}

int try_cwd(ftp_ctx *ctx) {
    const std::string cmd = std::string("CWD ") + ctx->path + "\r\n";
    my_xlog(kTrace, "try_cwd(): ftp_srv: %s", cmd.c_str());
    int code = command(ctx, cmd, "try_cwd", "CWD");
    if (code < 200 || code >= 300) return -1;
    // PWD: one read, no reply parsing; any failure is passed over.
    if (send_command(ctx, "PWD\r\n")) {
        char buf[kControlRead];
        const int r = readt(ctx->control, buf, sizeof buf - 1, kIoTimeout);
        if (r > 0) {
            buf[r] = 0;
            if (ctx->replies && ctx->replies->used + r <= kMaxCollected) attach_data(buf, r, ctx->replies);
            int n = 0;
            char word[kControlRead];
            if (std::sscanf(buf, "%d %2047s", &n, word) == 2 && n == 257 && word[0] == '"' &&
                std::strlen(word) > 2) {
                const size_t wl = std::strlen(word);
                // The quoted directory ends at the closing quote.
                std::string dir(word + 1, wl - 2);
                const size_t q = dir.find('"');
                if (q != std::string::npos) dir.resize(q);
                ctx->server_path = xstrdup(dir.c_str(), "try_cwd(): server_path");
                if (!ctx->server_path) my_xlog(LOG_SEVERE, "try_cwd(): Can't allocate server_path in try_cwd.\n");
                else my_xlog(kTrace, "try_cwd(): Directory is `%s'\n", ctx->server_path);
            }
        }
    }
    code = command(ctx, "NLST -a\r\n", "try_cwd", "PORT");
    return code >= 100 && code < 300 ? 0 : -1;
}

int add_name(char *line, void *arg) {
    auto *ctx = static_cast<ftp_ctx *>(arg);
    if (line && *line) add_to_string_list(&ctx->names, line);
    return 0;
}

int recv_ftp_nlst(ftp_ctx *ctx) {
    if (!accept_data(ctx, "recv_ftp_nlst")) return -1;
    if (ctx->port_mode) my_xlog(kTrace, "recv_ftp_nlst(): recv_nlst: Accepted.\n");
    BuffChain lines(alloc_buff(64));
    if (!lines) return -1;
    char buf[160];
    int off = 0;
    for (;;) {
        const int r = readt(ctx->data, buf, 159, kIoTimeout);
        if (r <= 0) {
            if (r < 0) my_xlog(kTrace, "recv_ftp_nlst(): Read list: %m\n");
            break;
        }
        if (attach_data(buf, r, lines.get()) != 0) break;
        parse_answ(lines.get(), &off, add_name, ctx);
        // Drop what was consumed; a line without end is bounded.
        buff *b = lines.get();
        if (off > 0) {
            std::memmove(b->data, b->data + off, static_cast<size_t>(b->used - off));
            b->used -= off;
            off = 0;
        }
        if (b->used > kMaxPendingLine) b->used = 0;
    }
    my_xlog(kTrace, "recv_ftp_nlst(): Data connection closed.\n");
    close(ctx->data);
    ctx->data = -1;
    // The 226 of the transfer is read by the next command's reply loop.
    return 0;
}

int request_list(ftp_ctx *ctx) {
    const int code = command(ctx, "LIST\r\n", "request_list", "LIST");
    return code >= 100 && code < 300 ? 0 : -1;
}

// The password for a URL with a login but none: from a Basic Authorization
// of the same user.  false when the client must be asked.
bool take_password(request *rq) {
    const char *auth = attr_value(rq->av_pairs, "Authorization:");
    if (!auth || strncasecmp(auth, "Basic", 5) != 0) return false;
    auth += 5;
    while (*auth == ' ' || *auth == '\t') ++auth;
    if (!*auth) return false;
    XPtr<char> decoded(base64_decode(auth));
    if (!decoded) return false;
    const char *colon = std::strchr(decoded.get(), ':');
    if (!colon) return false;
    if (std::string_view(decoded.get(), static_cast<size_t>(colon - decoded.get())) != rq->url.login) return false;
    rq->url.password = xstrdup(colon + 1, "ftp_fill_mem_obj(): password");
    return rq->url.password != nullptr;
}

bool local_domain(const char *host) {
    ReadGuard g(config_lock);
    return host && is_local_dom(host);
}

// A parent takes every non-local ftp request.
bool route_to_parent(request *rq) {
    {
        ReadGuard g(config_lock);
        if (!parent_host[0]) return false;
        if (rq->url.host && is_local_dom(rq->url.host)) return false;
        if (!local_networks) return true;
    }
    sockaddr_in sa{};
    if (!rq->url.host || str_to_sa(rq->url.host, &sa) != 0) sa.sin_addr.s_addr = 0;
    ReadGuard g(config_lock);
    return !is_local_net(sa.sin_addr.s_addr);
}

bool url_is_safe(const request *rq, const char *path) {
    return !unsafe_for_command(path) && !unsafe_for_command(rq->url.login) &&
           !unsafe_for_command(rq->url.password);
}

// The directory part of the conversation (CWD, PWD, NLST, LIST); the normal
// exit on success.
bool serve_directory(ftp_ctx *ctx) {
    if (try_cwd(ctx) < 0) return false;
    if (recv_ftp_nlst(ctx) < 0) return false;
    if (!open_data_connection(ctx)) return false;
    if (request_list(ctx) < 0) return false;
    return recv_ftp_list(ctx) == 0;
}

void converse(ftp_ctx *ctx, av *headers, long long start) {
    request *rq = ctx->rq;
    if (server_connect(ctx) < 0) return finish_conversation(ctx, false, start);
    if (get_server_greeting(ctx) < 0) {
        send_ftp_error_page(ctx);
        return finish_conversation(ctx, false, start);
    }
    if (send_user_pass_type(ctx) < 0) {
        if (rq->flags & RQ_HAS_AUTHORIZATION || attr_value(rq->av_pairs, "Authorization:"))
            send_401_answer(ctx->client, rq);
        else
            send_ftp_error_page(ctx);
        return finish_conversation(ctx, false, start);
    }
    if (!open_data_connection(ctx)) {
        send_ftp_error_page(ctx);
        return finish_conversation(ctx, false, start);
    }
    if (rq->meth == METH_PUT) {
        ftp_put(ctx->client, rq, headers, ctx);
        return finish_conversation(ctx, true, start);
    }
    const size_t len = std::strlen(ctx->path);
    if (len == 0 || ctx->path[len - 1] == '/') {
        const bool ok = serve_directory(ctx);
        if (!ok && ctx->kind == 0) send_ftp_error_page(ctx);
        return finish_conversation(ctx, ok, start);
    }
    try_size(ctx);
    if ((rq->flags & RQ_HAS_RANGE) && rq->range_from >= 0 && rq->range_to < 0) {
        if (try_rest(ctx) == 0) {
            if (try_retr(ctx) < 0 || recv_ftp_data(ctx) < 0) {
                if (ctx->kind == 0) send_ftp_error_page(ctx);
            }
            // A partial document is never kept.
            return finish_conversation(ctx, false, start);
        }
    }
    if (try_retr(ctx) == 0) {
        const bool ok = recv_ftp_data(ctx) == 0;
        if (!ok && ctx->kind == 0) send_ftp_error_page(ctx);
        return finish_conversation(ctx, ok, start);
    }
    // RETR refused: a directory named without its slash.
    const bool ok = serve_directory(ctx);
    if (!ok && ctx->kind == 0) send_ftp_error_page(ctx);
    finish_conversation(ctx, ok, start);
}

}  // namespace

void run_ftp_request(int client_so, request *rq, av *headers, mem_obj *obj) {
    my_xlog(kTrace, "ftp_fill_mem_obj(): Ftp...\n");
    const long long start = engine::now_ms();
    ftp_ctx ctx{};
    ctx.control = ctx.data = -1;
    ctx.client = client_so;
    ctx.rq = rq;
    ctx.obj = obj;
    ctx.content_type = "text/html";

    if (rq->url.login && !rq->url.password && !take_password(rq)) {
        send_401_answer(client_so, rq);
        return finish_conversation(&ctx, true, start);
    }
    if (route_to_parent(rq)) {
        if (rq->meth == METH_GET) {
            fill_mem_obj(client_so, rq, headers, obj, 0, 0, nullptr);
        } else {
            set_obj_flags(obj, OBJ_DEAD);
            send_not_cached(client_so, rq, headers);
            engine::bump(obj, &mem_obj::writers, -1);
            change_state(obj, STATE_READY);
        }
        return;
    }
    if (rq->meth == METH_GET && ask_neighbours && !local_domain(rq->url.host)) {
        sockaddr_in peer{};
        int type = 0;
        if (ask_neighbours(rq, "ftp_fill_mem_obj", &peer, &type) == 1) {
            my_xlog(kTrace, "ftp_fill_mem_obj(): Fetch from neighbour\n");
            const int so = peer_connect(client_so, &peer, rq);
            if (so < 0) {
                send_ftp_error_page(&ctx);
                return finish_conversation(&ctx, false, start);
            }
            fill_mem_obj(client_so, rq, headers, obj, so, type == PEER_PARENT ? SOURCE_PARENT : SOURCE_SIBLING,
                         &peer);
            return;
        }
        my_xlog(kTrace, "ftp_fill_mem_obj(): Direct\n");
    }
    rq->flags |= RQ_SERVED_DIRECT;

    // The path: relative to the login directory for "~"; then decoded.
    const char *p = rq->url.path ? rq->url.path : "/";
    if (p[0] == '/' && (p[1] == '~' || strncasecmp(p + 1, "%7e", 3) == 0)) ++p;
    ctx.path = dehtmlize(p);
    ctx.replies = alloc_buff(64);
    ctx.list_buf = alloc_buff(64);
    if (!ctx.path || !ctx.list_buf) {
        send_ftp_error_page(&ctx);
        return finish_conversation(&ctx, false, start);
    }
    // Command arguments come from the URL: a CR or LF would start a command
    // of the client's choosing on the server.
    if (!url_is_safe(rq, ctx.path)) {
        my_xlog(LOG_NOTICE | LOG_DBG | LOG_FTP, "ftp_fill_mem_obj(): Line end in URL refused.\n");
        say_bad_request(client_so, "Bad characters in URL", "", 1, rq);
        return finish_conversation(&ctx, false, start);
    }
    converse(&ctx, headers, start);
}

}  // namespace quib::ftp

extern "C" void ftp_fill_mem_obj(int client_so, request *rq, av *headers, mem_obj *obj) {
    if (!rq || !obj) return;
    try {
        quib::ftp::run_ftp_request(client_so, rq, headers, obj);
    } catch (...) {
        my_xlog(LOG_SEVERE, "ftp_fill_mem_obj(): Unexpected failure.\n");
    }
}
