// What reaches the client and the memory object at the ends of an FTP
// conversation: the answer header, file data, uploads, the 401 answer, the
// error page, and the two exits that log and finish the object.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/answer_via.h"
#include "cache/client_conn.h"
#include "cache/engine_deps.h"
#include "cache/engine_util.h"
#include "cache/mapped_body.h"
#include "cache/obj_flags.h"
#include "cache/pacing.h"
#include "config/settings.h"
#include "ftp/ftp_ctx.h"
#include "log/access_log.h"
#include "log/bandwidth.h"
#include "quib/config.h"
#include "quib/log.h"
#include "quib/module.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::ftp {
namespace {

constexpr int kTrace = LOG_DBG | LOG_FTP;

struct limits {
    int expire = 604800;
    int64_t max_resident = 1048576;
    int min_resident = 0;
    int completion = 75;
};

// Replaces all four defaults with the current settings, so a caller that keeps the result works
// with one set of values for a whole transfer.
limits current_limits() {
    limits l;
    l.expire = quib::cfg().ftp_expire_value;
    l.max_resident = quib::cfg().maxresident;
    l.min_resident = quib::cfg().minresident;
    l.completion = quib::cfg().force_completion;
    return l;
}

std::string rfc1123(time_t t) {
    char buf[64] = "";
    mk1123time(t, buf, sizeof buf);
    return buf;
}

int write_text(int so, std::string_view text) {
    return writet(so, text.data(), static_cast<int>(text.size()), kIoTimeout);
}

// The stored copy may be finished for the cache after the client left.
bool worth_completing(ftp_ctx *ctx, int completion) {
    // An unknown length (content_length of 0 or less) gives no percentage to judge by, so such a
    // copy is given up.
    mem_obj *obj = ctx->obj;
    if (obj_has(obj, OBJ_DEAD) || obj->content_length <= 0 || !obj->container) return false;
    // The stored header and its end are taken off, as content_length counts the body alone. With a
    // length of 1000 and completion 75, 750 stored bytes are enough (75000 >= 75000) and 749 are
    // not.
    const long long body = static_cast<long long>(obj->size) - obj->header_len - obj->eoh_len;
    return body * 100 >= static_cast<long long>(obj->content_length) * completion;
}

}  // namespace

static bool body_in_storage(const mem_obj *obj) { return obj->mapped_body && obj->mapped_body->stored; }

// Adds bytes to the object, in its storage when the body lives there and in the buffer chain
// otherwise. They are published only after they have been stored. A failed store marks the object
// OBJ_DEAD but returns nothing, so sending to the client is not affected.
void store_and_publish(ftp_ctx *ctx, const char *text, int len) {
    mem_obj *obj = ctx->obj;
    if (len <= 0 || !obj->container) return;
    const int rc = body_in_storage(obj) ? store_body_bytes(obj, text, len) : store_in_chain(text, len, obj);
    if (rc == 0) engine::publish(obj, len);
    else set_obj_flags(obj, OBJ_DEAD);
}

// Returns len, 0 when there was nothing to write, or -1 when the client can't be written to.
// body_sent counts the data without the chunk framing, because end_answer() compares it with the
// announced length. An empty write must not reach write_chunk(), since a chunk of length 0 ends
// the body.
int write_body(ftp_ctx *ctx, const char *data, int len) {
    if (len <= 0) return 0;
    if (ctx->chunked) {
        if (!write_chunk(ctx->client, data, len, kIoTimeout)) return -1;
    } else if (writet(ctx->client, data, len, kIoTimeout) < 0) {
        return -1;
    }
    ctx->body_sent += len;
    return len;
}

// Stores the text even when the client write failed, so the object's copy does not depend on this
// client staying. The result tells only how the client write went.
int write_and_store(ftp_ctx *ctx, std::string_view text) {
    const int r = write_body(ctx, text.data(), static_cast<int>(text.size()));
    if (r >= 0) ctx->rq->sent += static_cast<int>(text.size());
    store_and_publish(ctx, text.data(), static_cast<int>(text.size()));
    return r;
}

// Marks the answer complete only when the client can tell that it has all of it: the closing chunk
// was written, or exactly body_length bytes were. With 1000 announced and 990 sent, nothing is
// marked; neither is it for an unchunked body of unknown length (-1).
void end_answer(ftp_ctx *ctx) {
    if (ctx->chunked) {
        if (write_chunk(ctx->client, nullptr, 0, kIoTimeout)) answer_complete(ctx->client);
    } else if (ctx->body_length >= 0 && ctx->body_sent == ctx->body_length) {
        answer_complete(ctx->client);
    }
}

// Ends the conversation in a fixed order: settle the status and whether the object may be kept,
// log, release what ctx owns, then finish the object. The choices about OBJ_DEAD must come before
// the commit of a stored body, which tests that flag.
void finish_conversation(ftp_ctx *ctx, bool ok, long long start_ms) {
    request *rq = ctx->rq;
    mem_obj *obj = ctx->obj;
    set_rq_tag(rq, "TCP_MISS");
    set_rq_text(rq->hierarchy, "DIRECT");
    set_rq_text(rq->source, rq->url.host ? rq->url.host : "");
    rq->received = ctx->received;
    if (ok) {
        rq->code = 200;
        obj->http_major = 1;
        obj->http_minor = 1;
        // What was fetched with a login belongs to that user, so it must not be kept for others.
        if (rq->url.login) set_obj_flags(obj, OBJ_DEAD);
        // An upload or a 401 answer leaves nothing worth keeping.
        if (ctx->kind == 0) set_obj_flags(obj, OBJ_DEAD);
        // A file of unknown size can't be checked for completeness, and one with fewer bytes than
        // its size is cut short. A range fits the second case too: from byte 400 of 1000 only 600
        // arrive.
        if (ctx->kind == 2 && (ctx->size == 0 || static_cast<unsigned>(ctx->received) < ctx->size))
            set_obj_flags(obj, OBJ_DEAD);
    } else {
        rq->code = 555;
        set_obj_flags(obj, OBJ_DEAD);
    }
    // A redirect or a refused login is logged with the status the client got.
    if (ctx->status == 301 || ctx->status == 401) rq->code = ctx->status;
    log_access(static_cast<int>(engine::now_ms() - start_ms), rq, obj);

    if (ctx->data >= 0) close(ctx->data);
    if (ctx->control >= 0) close(ctx->control);
    // The descriptors are reset and the pointers below cleared, so that ctx holds nothing already
    // closed or freed.
    ctx->data = ctx->control = -1;
    xfree(ctx->path);
    xfree(ctx->server_path);
    free_chain(ctx->replies);
    free_chain(ctx->list_buf);
    free_string_list(ctx->names);
    ctx->path = ctx->server_path = nullptr;
    ctx->replies = ctx->list_buf = nullptr;
    ctx->names = nullptr;

    const limits l = current_limits();
    const time_t now = server_time(nullptr);
    obj->request_time = obj->response_time = obj->times.date = now;
    obj->times.expires = now + l.expire;
    set_obj_flags(obj, OBJ_HAS_EXPIRES);
    obj->ftp_document = 1;
    {
        MutexGuard g(obj->state_lock);
        obj->size = chain_size(obj->container);
    }
    const int resident = calculate_resident_size(obj);
    if (obj->row && resident > 0) {
        obj->resident_size = resident;
        increase_hash_size(obj->row, resident);
    }
    // A file written to a storage as it came is recorded only once it came
    // whole; otherwise its blocks go with the object.
    if (body_in_storage(obj) && !obj_has(obj, OBJ_DEAD)) commit_stored_body(obj);
    // Giving up the writer's place and announcing STATE_READY come after the size, times and
    // commit are settled, so that whoever waits for that state finds them final.
    engine::bump(obj, &mem_obj::writers, -1);
    change_state(obj, STATE_READY);
    clear_obj_flags(obj, OBJ_NEW);
}

// Gives the object its first, empty buffer, which send_ftp_answer_header() needs for the stored
// header. On failure kind becomes 0, which makes finish_conversation() mark the object OBJ_DEAD
// even if the conversation is reported as ok.
bool start_container(ftp_ctx *ctx, mem_obj *obj, const char *who) {
    if (obj->container) {
        my_xlog(LOG_SEVERE, "%s(): Something wrong rcv_ftp_list: container already allocated.\n", who);
        ctx->kind = 0;
        return false;
    }
    obj->container = obj->hot = alloc_buff(64);
    if (obj->container) return true;
    ctx->kind = 0;
    return false;
}

}  // namespace quib::ftp

using namespace quib::ftp;
using quib::set_obj_flags;

// Builds two headers side by side: text goes to this client, recorded goes to the object. The
// connection lines, the Via entry and the range's own lengths are only in text, while Date is only
// in recorded. The object is filled before the client is written to, so a failed write still
// leaves the stored header in place. Returns the result of that write, negative on failure.
extern "C" int send_ftp_answer_header(int client_so, const char *type, unsigned size, mem_obj *obj,
                                      ftp_ctx *ctx) {
    const bool partial = ctx->flags & FTP_PARTIAL;
    const int from = ctx->rq->range_from;
    const time_t now = server_time(nullptr);
    const std::string expires = rfc1123(now + current_limits().expire);
    std::string recorded;
    // Keeps the parsed list and the raw stored header in step. The status line goes the same way:
    // "HTTP/1.1" and "200 Ftp Gateway" are joined by a space into a whole first line.
    auto record = [&](const char *attr, const std::string &val) {
        put_av_pair(&obj->headers, attr, val.c_str());
        recorded.append(attr).append(" ").append(val).append("\r\n");
    };
    std::string text;
    if (partial) {
        text = "HTTP/1.1 206 Partial Content\r\n";
        record("HTTP/1.1", "206 Partial Content");
        obj->status_code = 206;
        ctx->rq->sent_status = 206;
        char line[96];
        // The last position is inclusive, hence size - 1: from 400 of 1000 bytes gives "bytes
        // 400-999/1000". A size of 0 means it is not known.
        if (size) std::snprintf(line, sizeof line, "Content-Range: bytes %d-%u/%u\r\n", from, size - 1, size);
        else std::snprintf(line, sizeof line, "Content-Range: bytes %d-\r\n", from);
        text += line;
    } else {
        text = "HTTP/1.1 200 Ftp Gateway\r\n";
        record("HTTP/1.1", "200 Ftp Gateway");
        obj->status_code = 200;
    }
    text.append("Content-Type: ").append(type).append("\r\n");
    record("Content-Type:", type);
    // -1 stands for an unknown length until size gives one; end_answer() relies on this and on the
    // count starting from 0.
    ctx->body_length = -1;
    ctx->body_sent = 0;
    if (size) {
        // The length is that of the bytes to follow, not of the file: 600 for a range from 400 of
        // 1000.
        const long long length = partial ? static_cast<long long>(size) - from : size;
        ctx->body_length = length;
        text.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
        if (!partial) record("Content-Length:", std::to_string(size));
    }
    if (ctx->mtime > 0) {
        const std::string modified = rfc1123(ctx->mtime);
        text.append("Last-Modified: ").append(modified).append("\r\n");
        record("Last-Modified:", modified);
    }
    text.append("Expires: ").append(expires).append("\r\n");
    record("Expires:", expires);
    record("Date:", rfc1123(now));
    // The Via entry is the sender's: a copy served later gets its own.
    text += quib::engine::answer_via_line(1, 1);
    // The length tells the end, else chunks do; only a client that cannot
    // read chunks waits for the close.
    const quib::AnswerEnd end = ctx->body_length >= 0 ? quib::AnswerEnd::Delimited : quib::AnswerEnd::Unknown;
    // May add header lines to text, so it has to run before the blank line is appended. Its result
    // decides the framing that write_body() and end_answer() use from here on.
    ctx->chunked = quib::announce_connection(text, client_so, end, true);
    text.append("\r\n");
    recorded.append("\r\n");

    obj->http_major = 1;
    obj->http_minor = 1;
    buff *first = obj->container;
    // The header must be the first thing in the chain, so it is stored only into an empty first
    // buffer. Otherwise the object is marked OBJ_DEAD and the client is still answered.
    if (first && first->used == 0 && attach_data(recorded.data(), static_cast<int>(recorded.size()), first) == 0) {
        // The last four bytes are the line end of the last field and the blank line, counted apart
        // as eoh_len. For 200 recorded bytes header_len is 196, and the two add up to where the
        // body starts.
        obj->header_len = static_cast<int>(recorded.size()) - 4;
        obj->eoh_len = 4;
        // The body begins in a buffer of its own, and hot moves there so that later data is not
        // appended to the header's buffer.
        buff *body = alloc_buff(1024);
        if (body) {
            first->next = body;
            obj->hot = body;
        } else {
            set_obj_flags(obj, OBJ_DEAD);
        }
        quib::engine::publish(obj, static_cast<int>(recorded.size()));
        // A file longer than the load window goes to a storage as it comes,
        // so that memory holds no more of it than a window.  Before the
        // state changes: nobody else may be reading the chain it replaces.
        if (size && !partial && !quib::obj_has(obj, OBJ_DEAD)) begin_stored_body(obj);
        change_state(obj, STATE_HEADERS);
    } else {
        set_obj_flags(obj, OBJ_DEAD);
    }
    const int r = write_text(client_so, text);
    if (r >= 0) ctx->rq->sent += static_cast<int>(text.size());
    return r;
}

// Relays a file to the client and the object at once. Returns -1 when the transfer can't start or
// is given up with the client, and 0 when reading from the server ends, even by an error;
// finish_conversation() then recognises a short file by comparing received with size.
extern "C" int recv_ftp_data(ftp_ctx *ctx) {
    mem_obj *obj = ctx->obj;
    request *rq = ctx->rq;
    my_xlog(kTrace, (ctx->flags & FTP_PARTIAL) ? "recv_ftp_data(): receiving partial data.\n"
                                               : "recv_ftp_data(): receiving data.\n");
    ctx->kind = 2;
    const limits l = current_limits();
    // OBJ_DEAD here only stops the storing; the client still gets the file. The upper limit is
    // exclusive: with max_resident at 1048576, a file of exactly that size is not stored.
    if (ctx->size == 0 || static_cast<int64_t>(ctx->size) >= l.max_resident ||
        ctx->size < static_cast<unsigned>(l.min_resident))
        set_obj_flags(obj, OBJ_DEAD);
    if (!accept_data(ctx, "recv_ftp_data")) {
        ctx->kind = 0;
        return -1;
    }
    const char *type = lookup_mime_type(obj->url.path ? obj->url.path : "");
    ctx->content_type = type ? type : "application/octet-stream";
    obj->content_length = static_cast<int>(ctx->size);
    if (!start_container(ctx, obj, "recv_ftp_data")) return -1;
    if (send_ftp_answer_header(ctx->client, ctx->content_type, ctx->size, obj, ctx) < 0) return -1;

    const bool slow = rq->flags & RQ_HAS_BANDWIDTH;
    if (slow) my_xlog(kTrace, "recv_ftp_data(): Slow down request.\n");
    // A paced transfer reads at most this much between its pauses.
    constexpr int kSlowChunk = 512;
    char buf[1024];
    const int chunk = slow ? kSlowChunk : static_cast<int>(sizeof buf) - 1;
    bool client_gone = false;
    for (unsigned round = 0;; ++round) {
        const int r = readt(ctx->data, buf, chunk, kIoTimeout);
        if (r <= 0) {
            my_xlog(kTrace, "recv_ftp_data(): Data connection closed.\n");
            // Only a clean end of the data is the end of the answer: a
            // chunked body cut short must not look whole to the client.
            if (r == 0 && !client_gone) end_answer(ctx);
            return 0;
        }
        // Bytes from the server are counted before the client write, whether or not it succeeds;
        // rq->sent grows only after a successful one.
        ctx->received += r;
        rq->doc_received += r;
        if (!client_gone) {
            quib::engine::throttle_client(rq, round);
            if (write_body(ctx, buf, r) < 0) {
                // The block in hand is not stored yet, so the share is judged on the blocks before
                // it.
                if (!worth_completing(ctx, l.completion)) {
                    my_xlog(kTrace, "recv_ftp_data(): Ftp aborted.\n");
                    return -1;
                }
                // From now on the loop reads for the object alone: no pacing, no client writes,
                // and no end_answer() when the data ends.
                client_gone = true;
            } else {
                rq->sent += r;
                quib::engine::account_sent(rq, r);
            }
        }
        if (!quib::obj_has(obj, OBJ_DEAD)) store_and_publish(ctx, buf, r);
    }
}

// Returns 0 when the directory can be used and 1 otherwise. Reply 550 counts as success because
// servers send it for a directory that already exists, and ftp_put() asks for each parent in turn
// without knowing which ones are there.
extern "C" int ftpmkdir(ftp_ctx *ctx, const char *dir) {
    const std::string cmd = std::string("MKD ") + dir + "\r\n";
    if (!send_command(ctx, cmd)) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "ftpmkdir(): Error sending MKD in ftpmkdir.\n");
        return 1;
    }
    quib::BuffChain rb(alloc_buff(64));
    if (!rb) return 1;
    int off = 0;
    const int code = read_reply(ctx, rb.get(), &off, "ftpmkdir", "STOR");
    return code == 550 || (code >= 200 && code < 300) ? 0 : 1;
}

namespace {

// Returns the server's reply code, or -1 when the command could not be sent or no buffer was to be
// had. ftp_put() tells these cases apart by value, so a refusal is not turned into -1 here.
int stor(ftp_ctx *ctx, const std::string &name) {
    const std::string cmd = "STOR " + name + "\r\n";
    my_xlog(kTrace, "ftp_put(): ftp_srv: %s", cmd.c_str());
    if (!send_command(ctx, cmd)) {
        my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "ftp_put(): Error sending STOR in ftp_fill_mem.\n");
        return -1;
    }
    quib::BuffChain rb(alloc_buff(64));
    if (!rb) return -1;
    int off = 0;
    return read_reply(ctx, rb.get(), &off, "ftp_put", "STOR");
}

// Copies the request body to the data connection; the bytes written, or -1.
int copy_body(ftp_ctx *ctx, request *rq) {
    if (!rq->data) return -1;
    int written = 0;
    // The part of the body that was read along with the request goes first; the client's socket
    // supplies the rest. With a content_length of 5000 and 1200 bytes in the chain, the loop below
    // starts at 1200.
    for (buff *b = rq->data; b; b = b->next) {
        if (b->used <= 0) continue;
        if (writet(ctx->data, b->data, b->used, kIoTimeout) < 0) return written;
        written += b->used;
    }
    char buf[1024];
    while (written < rq->content_length) {
        // kIoTimeout is in seconds and poll() takes milliseconds. A signal starts the wait afresh
        // with the full time.
        pollfd pfd{ctx->client, POLLIN, 0};
        const int pr = poll(&pfd, 1, kIoTimeout * 1000);
        if (pr < 0 && errno == EINTR) continue;
        // POLLHUP is not tested, because data may still be waiting after the client has closed its
        // side; read() returns 0 once it is used up.
        if (pr <= 0 || (pfd.revents & (POLLERR | POLLNVAL))) break;
        const ssize_t r = read(ctx->client, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (writet(ctx->data, buf, static_cast<int>(r), kIoTimeout) < 0) break;
        written += static_cast<int>(r);
    }
    return written;
}

}  // namespace

// Tries the upload first and creates directories only when the server refuses the name with 553,
// so the usual case costs no extra commands. The second STOR is the last: another 553 ends in the
// error page.
extern "C" void ftp_put(int client_so, request *rq, av *, ftp_ctx *ctx) {
    std::string name = ctx->path ? ctx->path : "";
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    int code = stor(ctx, name);
    if (code == 553) {
        // Parents are made from the outermost inwards, since each needs the one before it:
        // "a/b/c.txt" asks for "a", then "a/b". The file name itself has no slash after it and is
        // left out.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string dir = name.substr(0, slash);
            my_xlog(kTrace, "ftp_put(): Trying to create dir `%s'\n", dir.c_str());
            if (ftpmkdir(ctx, dir.c_str()) != 0) return send_ftp_error_page(ctx);
        }
        code = stor(ctx, name);
        if (code == 553) return send_ftp_error_page(ctx);
    }
    // The data connection is taken only after a preliminary or positive reply; the -1 of a failed
    // stor() is below 100 and ends here too.
    if (code < 100 || code >= 300) return send_ftp_error_page(ctx);
    if (!accept_data(ctx, "ftp_put")) return send_ftp_error_page(ctx);
    const int written = copy_body(ctx, rq);
    // Closing the data connection tells the server that the file is complete, and its final reply
    // comes only then, so this must precede read_reply(). The -1 keeps finish_conversation() from
    // closing the descriptor again.
    close(ctx->data);
    ctx->data = -1;
    if (written < 0) return send_ftp_error_page(ctx);
    ctx->received = written;
    quib::BuffChain rb(alloc_buff(64));
    int off = 0;
    if (!rb || read_reply(ctx, rb.get(), &off, "ftp_put", "STOR") < 0) return send_ftp_error_page(ctx);
    static constexpr std::string_view kAccepted =
        "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\n\r\nAccepted.\r\n";
    writet(client_so, kAccepted.data(), static_cast<int>(kAccepted.size()), kIoTimeout);
}

extern "C" void send_401_answer(int client_so, request *rq) {
    output_object out{};
    char realm[300];
    // The login is cut to 256 bytes so that the closing quote always fits: 17 bytes before it,
    // 256, the quote and the end make 275 of 300.
    std::snprintf(realm, sizeof realm, "Basic realm=\"ftp %.256s\"", rq && rq->url.login ? rq->url.login : "FTP");
    put_av_pair(&out.headers, "HTTP/1.1", "401 Authentication Required");
    put_av_pair(&out.headers, "WWW-Authenticate:", realm);
    put_av_pair(&out.headers, "Content-Type:", "text/html");
    static constexpr std::string_view kBody = "<html><body>Ftp access failed\n\n</body></html>";
    // Without a buffer the answer goes out with its headers alone, which still carry the request
    // for a login. The list and the chain belong to this function and are freed after sending.
    out.body = alloc_buff(64);
    if (out.body) attach_data(kBody.data(), static_cast<int>(kBody.size()), out.body);
    process_output_object(client_so, &out, rq);
    free_av_list(out.headers);
    free_chain(out.body);
}

namespace {

// The status line of the error page: what went wrong, as a client of a
// gateway sees it (the server's own words follow in the page).
const char *error_status(int status) {
    switch (status) {
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 504: return "HTTP/1.1 504 Gateway Timeout\r\n";
    default: return "HTTP/1.1 502 Bad Gateway\r\n";
    }
}

}  // namespace

// Sends the status for ctx->status and the server's own replies as a page. Only a failed write of
// the head stops it; the results of later writes are not looked at, though bytes written
// successfully are still counted.
extern "C" void send_ftp_error_page(ftp_ctx *ctx) {
    if (!ctx || ctx->client < 0) return;
    std::string head = error_status(ctx->status);
    head += "Content-Type: text/html\r\n\r\n"
            "<html><header>FTP error</header><body><center>Document can't be retrieved.</center><br>"
            "Server answers:<hr><p><pre>";
    // Counted as the gateway counts its other answers: every byte written,
    // and logged with the page's own status.
    auto sent = [ctx](std::string_view text) {
        const int r = write_text(ctx->client, text);
        if (r >= 0 && ctx->rq) ctx->rq->sent += static_cast<int>(text.size());
        return r;
    };
    if (sent(head) < 0) return;
    // The status is read back out of the line just sent: "HTTP/1.1 " is 9 characters, and atoi()
    // stops at the space after the digits, so "HTTP/1.1 404 Not Found" gives 404.
    if (ctx->rq) ctx->rq->sent_status = std::atoi(head.c_str() + 9);
    if (ctx->replies) {
        // The server's text is escaped: it must not become markup of the page.
        std::string raw(ctx->replies->data ? ctx->replies->data : "", static_cast<size_t>(ctx->replies->used));
        // If escaping fails, the page is sent without the server's words rather than with the raw
        // text.
        quib::XPtr<char> escaped(html_escaping(raw.c_str()));
        if (escaped) sent(escaped.get());
    } else {
        sent("Undefined error\n");
    }
    sent("</pre></body></html>");
}
