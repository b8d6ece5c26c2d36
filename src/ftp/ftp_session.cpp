// The FTP conversation for an ftp URL: route, control connection, login,
// data connection, and the decision between a file, a listing and an
// upload.  Runs in the client's thread with blocking sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl/decisions.h"
#include "cache/answer_via.h"
#include "cache/client_conn.h"
#include "cache/destination.h"
#include "cache/engine.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/local_networks.h"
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
#include "config/current.h"

namespace quib::ftp {
namespace {

constexpr int kTrace = LOG_DBG | LOG_FTP;
constexpr int kNoAnswer = LOG_NOTICE | LOG_INFO | LOG_DBG;

// Sends one command; the fresh buffer for its replies, or none (logged)
// when memory is short or the command could not be sent.
BuffChain send_for_reply(ftp_ctx *ctx, const std::string &text, const char *who, const char *what) {
    BuffChain rb(alloc_buff(64));
    if (!rb) {
        my_xlog(LOG_SEVERE, "%s(): Can't alloc mem.\n", who);
        return rb;
    }
    if (!send_command(ctx, text)) {
        my_xlog(kNoAnswer, "%s(): Error sending %s in ftp_fill_mem.\n", who, what);
        rb.reset();
    }
    return rb;
}

// One command and its first reply; the code, or -1.
int command(ftp_ctx *ctx, const std::string &text, const char *who, const char *what) {
    BuffChain rb = send_for_reply(ctx, text, who, what);
    if (!rb) return -1;
    int off = 0;
    return read_reply(ctx, rb.get(), &off, who, what);
}

// A command whose 1xx replies are passed over until the final reply.
int command_final(ftp_ctx *ctx, const std::string &text, const char *who, const char *what) {
    BuffChain rb = send_for_reply(ctx, text, who, what);
    if (!rb) return -1;
    int off = 0;
    int code;
    do code = read_reply(ctx, rb.get(), &off, who, what);
    while (code >= 100 && code < 200);
    return code;
}

// The text of the failure in the error page's server answers.
void note(ftp_ctx *ctx, const std::string &text) {
    if (ctx->replies && ctx->replies->used + static_cast<int>(text.size()) <= kMaxCollected)
        attach_data(text.data(), static_cast<int>(text.size()), ctx->replies);
}

int server_connect(ftp_ctx *ctx) {
    request *rq = ctx->rq;
    sockaddr_storage sa{};
    if (!quib::destination_address(rq, ctx->obj->url.host, &sa)) {
        say_bad_request(ctx->client, "Can't translate name to address", ctx->obj->url.host, 4, rq);
        return -1;
    }
    Fd so(socket(sa.ss_family, SOCK_STREAM, 0));
    if (so.get() < 0) {
        say_bad_request(ctx->client, "Can't create socket", strerror(errno), 5, rq);
        return -1;
    }
    bind_server_so(so.get(), rq);
    const uint16_t port = htons(ctx->obj->url.port ? ctx->obj->url.port : 21);
    socklen_t len = sizeof(sockaddr_in);
    if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(sa).sin6_port = port;
        len = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in &>(sa).sin_port = port;
    }
    my_xlog(kTrace, "server_connect(): Connecting `%s' for `%s'.\n", ctx->obj->url.host, ctx->path);
    if (connect(so.get(), reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        // The server is there by name but does not take the call: a gateway
        // failure, shown with the FTP error page.
        note(ctx, std::string("Can't connect: ") + strerror(errno) + "\n");
        fail_with(ctx, 502);
        return -2;
    }
    ctx->server_addr = sa;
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
    if (code >= 400) return -2;
    if (code < 200) return -1;
    if (code >= 300) {
        std::string pass;
        if (u.password) {
            pass = std::string("PASS ") + u.password + "\r\n";
        } else {
            std::string anon;
            if (quib::cfg().anon_ftp_passw && *quib::cfg().anon_ftp_passw) anon = quib::cfg().anon_ftp_passw;
            if (anon.empty()) anon = std::strchr(host_name, '.') ? std::string("quib@") + host_name : "quib@";
            pass = "PASS " + anon + "\r\n";
            my_xlog(kTrace, "send_user_pass_type(): ftp_srv ---> `%s'", pass.c_str());
        }
        code = command_final(ctx, pass, "send_user_pass_type", "PASS");
        if (code >= 300) return -2;
        if (code < 200) return -1;
    }
    // Text files (";type=a") in ASCII, the rest as images.
    const bool ascii = ctx->type == 'a';
    my_xlog(kTrace, ascii ? "send_user_pass_type(): ftp_srv: ---> TYPE A\n" : "send_user_pass_type(): ftp_srv: ---> TYPE I\n");
    code = command_final(ctx, ascii ? "TYPE A\r\n" : "TYPE I\r\n", "send_user_pass_type", "TYPE I");
    return code >= 200 && code < 300 ? 0 : -1;
}

void try_size(ftp_ctx *ctx, const std::string &file) {
    const std::string cmd = "SIZE " + file + "\r\n";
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

// The file's modification time (RFC 3659), for Last-Modified; servers
// without MDTM answer 500 or 502 and nothing is set.
void try_mdtm(ftp_ctx *ctx, const std::string &file) {
    BuffChain rb(alloc_buff(64));
    if (!rb || !send_command(ctx, "MDTM " + file + "\r\n")) return;
    int off = 0;
    if (read_reply(ctx, rb.get(), &off, "try_mdtm", "MDTM") != 213) return;
    std::string line(rb->data, static_cast<size_t>(off));
    tm t{};
    if (line.size() < 18 || !strptime(line.c_str() + 4, "%Y%m%d%H%M%S", &t)) return;
    const time_t when = tm_to_time(&t, nullptr);
    if (when > 0) ctx->mtime = when;
}

// The RETR code: 1xx/2xx the transfer starts, else the refusal (-1: none).
int try_retr(ftp_ctx *ctx, const std::string &file) {
    const std::string cmd = "RETR " + file + "\r\n";
    my_xlog(kTrace, "try_retr(): ftp_srv: %s", cmd.c_str());
    return command(ctx, cmd, "try_retr", "RETR");
}

bool positive(int code) { return code >= 100 && code < 300; }

int cwd(ftp_ctx *ctx, const std::string &dir) {
    const std::string cmd = "CWD " + dir + "\r\n";
    my_xlog(kTrace, "try_cwd(): ftp_srv: %s", cmd.c_str());
    return command(ctx, cmd, "try_cwd", "CWD");
}

// RFC 1738: every directory of the URL is entered in turn from the login
// directory.  A server that refuses one of the steps is asked once more
// with the whole path from its root.  A refusal is a 404.
bool walk_directories(ftp_ctx *ctx, const ftp_path &p) {
    std::string whole;
    for (const std::string &d : p.dirs) whole += "/" + d;
    for (const std::string &d : p.dirs) {
        if (unsafe_for_command(d.c_str())) return false;
        if (positive(cwd(ctx, d))) continue;
        const int code = cwd(ctx, whole);
        if (positive(code)) return true;
        fail_with(ctx, code >= 500 ? 404 : 0);
        return false;
    }
    return true;
}

int request_list(ftp_ctx *ctx, const char *cmd) {
    const int code = command(ctx, cmd, "request_list", "LIST");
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
        if (!quib::cfg().parent_host[0]) return false;
        if (rq->url.host && is_local_dom(rq->url.host)) return false;
        if (!quib::cfg().local_networks) return true;
    }
    return !in_local_networks(rq->url.host);
}

bool url_is_safe(const request *rq, const char *path) {
    return !unsafe_for_command(path) && !unsafe_for_command(rq->url.login) &&
           !unsafe_for_command(rq->url.password);
}

// The listing of the current directory: LIST, whose lines name entries in
// one of the common forms; NLST (names only) when the server refuses LIST.
bool serve_directory(ftp_ctx *ctx) {
    if (!open_data_connection(ctx)) return false;
    if (request_list(ctx, "LIST\r\n") < 0) {
        if (ctx->data >= 0) close(ctx->data);
        ctx->data = -1;
        if (!open_data_connection(ctx)) return false;
        if (request_list(ctx, "NLST\r\n") < 0) return false;
        ctx->names_only = 1;
    }
    return recv_ftp_list(ctx) == 0;
}

// "ftp://host/dir" named a directory: the client is sent to "ftp://host/dir/"
// so that relative links of the listing resolve inside it.
void redirect_to_directory(ftp_ctx *ctx) {
    const url &u = ctx->rq->url;
    std::string host = u.host ? u.host : "";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string path = u.path ? u.path : "/";
    const size_t semi = path.rfind(";type=");
    std::string type;
    if (semi != std::string::npos && semi + 7 == path.size()) {
        type = path.substr(semi);
        path.resize(semi);
    }
    std::string to = std::string(u.proto ? u.proto : "ftp") + "://";
    if (u.login) to += std::string(u.login) + "@";
    to += host;
    if (u.port && u.port != 21) to += ":" + std::to_string(u.port);
    to += path + "/" + type;
    XPtr<char> shown(html_escaping(to.c_str()));
    const std::string body = std::string("<html><body>Moved to <a href=\"") + (shown ? shown.get() : "") + "\">" +
                             (shown ? shown.get() : "") + "</a></body></html>\n";
    std::string answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + to +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    answer += engine::answer_via_line(1, 1);
    announce_connection(answer, ctx->client, AnswerEnd::Delimited, false);
    answer += "\r\n" + body;
    if (writet(ctx->client, answer.data(), static_cast<int>(answer.size()), kIoTimeout) >= 0) {
        ctx->rq->sent += static_cast<int>(answer.size());
        answer_complete(ctx->client);
    }
    ctx->status = 301;
}

void fail(ftp_ctx *ctx, long long start) {
    if (ctx->kind == 0) send_ftp_error_page(ctx);
    finish_conversation(ctx, false, start);
}

void converse(ftp_ctx *ctx, av *headers, long long start) {
    request *rq = ctx->rq;
    const int connected = server_connect(ctx);
    if (connected == -1) return finish_conversation(ctx, false, start);
    if (connected < 0 || get_server_greeting(ctx) < 0) return fail(ctx, start);
    const int login = send_user_pass_type(ctx);
    if (login == -2) {
        // The server refused the login: the client may try other credentials.
        send_401_answer(ctx->client, rq);
        ctx->status = 401;
        return finish_conversation(ctx, false, start);
    }
    if (login < 0) return fail(ctx, start);
    const ftp_path p = split_ftp_path(rq->url.path ? rq->url.path : "/");
    if (unsafe_for_command(p.file.c_str())) return fail(ctx, start);
    if (rq->meth == METH_PUT) {
        if (!open_data_connection(ctx)) return fail(ctx, start);
        ftp_put(ctx->client, rq, headers, ctx);
        return finish_conversation(ctx, true, start);
    }
    if (!walk_directories(ctx, p)) return fail(ctx, start);
    if (p.file.empty() || p.type == 'd') {
        if (!p.file.empty() && !positive(cwd(ctx, p.file))) {
            fail_with(ctx, 404);
            return fail(ctx, start);
        }
        const bool ok = serve_directory(ctx);
        if (!ok) return fail(ctx, start);
        end_answer(ctx);
        return finish_conversation(ctx, true, start);
    }
    // In ASCII mode the bytes sent differ from the size on disk (line ends
    // are converted): the length stays unknown.
    if (p.type != 'a') try_size(ctx, p.file);
    try_mdtm(ctx, p.file);
    const bool open_range = (rq->flags & RQ_HAS_RANGE) && rq->range_from >= 0 && rq->range_to < 0;
    if (!open_data_connection(ctx)) return fail(ctx, start);
    const bool partial = open_range && try_rest(ctx) == 0;
    const int code = try_retr(ctx, p.file);
    if (positive(code)) {
        const bool ok = recv_ftp_data(ctx) == 0;
        // A partial document is never kept.
        if (!ok || partial) return fail(ctx, start);
        return finish_conversation(ctx, true, start);
    }
    if (code < 500) return fail(ctx, start);
    // RETR refused: a directory named without its slash, or nothing there.
    if (ctx->data >= 0) close(ctx->data);
    ctx->data = -1;
    if (positive(cwd(ctx, p.file))) {
        redirect_to_directory(ctx);
        return finish_conversation(ctx, true, start);
    }
    fail_with(ctx, 404);
    fail(ctx, start);
}

}  // namespace

void run_ftp_request(int client_so, request *rq, av *headers, mem_obj *obj) {
    my_xlog(kTrace, "ftp_fill_mem_obj(): Ftp...\n");
    const long long start = engine::now_ms();
    ftp_ctx ctx{};
    ctx.control = ctx.data = -1;
    ctx.body_length = -1;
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
    if (rq->meth == METH_GET && !local_domain(rq->url.host)) {
        sockaddr_storage peer{};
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
    std::string raw = rq->url.path ? rq->url.path : "/";
    const size_t semi = raw.rfind(";type=");
    if (semi != std::string::npos && semi + 7 == raw.size()) {
        ctx.type = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[semi + 6])));
        raw.resize(semi);
    }
    const char *p = raw.c_str();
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
