// Generated answers: the output chain, writing an output_object to the
// client, and its release.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/bandwidth.h"
#include "modules/guarded_call.h"
#include "modules/hooks.h"
#include "modules/registry.h"
#include "util/raii.h"

using namespace quib::modules;

namespace {

constexpr int kWriteTimeoutSec = 300;

// Every output module in load order, while the result is 0; a module that
// answered the client (MODFLAG_ANSWERED) ends the walk before the next one.
int call_output_chain(int so, output_object *obj, request *rq, int *flags) {
    *flags = 0;
    int rc = 0;
    for (module_common *c = module_list(MODULE_OUTPUT); c; c = c->next) {
        if (*flags & MODFLAG_ANSWERED) break;
        auto *m = reinterpret_cast<output_module *>(c);
        if (!m->output) continue;
        rc = guarded_call("output", c, 1, [&] { return m->output(so, obj, rq, flags); });
        if (rc != 0) break;
    }
    return rc;
}

// Sends what the socket takes without blocking, waiting for room between
// rounds; ends silently on a time-out or a send error.  The bytes sent
// count as the request's, for the access log.
void send_body(int so, const buff *body, request *rq) {
    for (const buff *b = body; b; b = b->next) {
        int off = 0;
        while (off < b->used) {
            struct pollfd pfd = {so, POLLOUT, 0};
            const int ready = poll(&pfd, 1, kWriteTimeoutSec * 1000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
            const ssize_t n = send(so, b->data + off, static_cast<size_t>(b->used - off),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return;
            off += static_cast<int>(n);
            if (rq) rq->sent += static_cast<int>(n);
            if (rq && (rq->flags & RQ_HAS_BANDWIDTH))
                count_group_bytes(rq, static_cast<int>(n));
        }
    }
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

// The status of an answer whose first pair is its status line
// ("HTTP/1.0", "401 Authentication Required"); 0 for anything else.
int status_of(const av *first) {
    if (!first || !first->attr || !first->val || std::strncmp(first->attr, "HTTP/", 5) != 0) return 0;
    const int status = std::atoi(first->val);
    return status >= 100 && status <= 599 ? status : 0;
}

}  // namespace

extern "C" int send_av_pair(int so, char *name, char *value) {
    if (!name) return -1;
    if (!*name) return writet(so, "\r\n", 2, kWriteTimeoutSec);
    if (!value) return -1;
    // A line break inside would end the header early and let the rest be
    // read as further headers or as the body.
    if (has_line_break(name) || has_line_break(value)) {
        my_xlog(LOG_SEVERE, "send_av_pair(): Header line with CR or LF refused.\n");
        return -1;
    }
    const size_t name_len = std::strlen(name);
    const size_t value_len = std::strlen(value);
    const size_t len = name_len + 1 + value_len + 2;
    if (len > static_cast<size_t>(INT32_MAX)) return -1;
    quib::XPtr<char> line(static_cast<char *>(xmalloc(static_cast<int>(len), "send_av_pair(): 1")));
    if (!line) {
        my_xlog(LOG_SEVERE, "send_av_pair(): No mem at send_av_pair.\n");
        return -1;
    }
    char *p = line.get();
    std::memcpy(p, name, name_len);
    p[name_len] = ' ';
    std::memcpy(p + name_len + 1, value, value_len);
    std::memcpy(p + name_len + 1 + value_len, "\r\n", 2);
    return writet(so, line.get(), static_cast<int>(len), kWriteTimeoutSec);
}

extern "C" void process_output_object(int so, output_object *obj, request *rq) {
    if (!obj) return;
    // Without a request (a refusal before one was parsed) the output modules,
    // which work on the request, are not asked; the answer still goes out,
    // since its builder tells the core that the client was answered.
    int flags = 0;
    if (rq && (call_output_chain(so, obj, rq, &flags) != 0 || (flags & MODFLAG_ANSWERED))) return;
    bool written = obj->headers != nullptr;
    for (av *a = obj->headers; a; a = a->next) {
        // The status line goes out in this proxy's version whatever version
        // the builder wrote (RFC 9110 2.5).
        if (a == obj->headers && a->attr && std::strncmp(a->attr, "HTTP/1.", 7) == 0) {
            char own[] = "HTTP/1.1";
            if (send_av_pair(so, own, a->val) < 0) written = false;
            continue;
        }
        if (send_av_pair(so, a->attr, a->val) < 0) written = false;
    }
    char blank[] = "";
    send_av_pair(so, blank, nullptr);
    if (rq && written && status_of(obj->headers)) rq->sent_status = status_of(obj->headers);
    if (obj->body) send_body(so, obj->body, rq);
}

extern "C" void free_output_obj(output_object *obj) {
    if (!obj) return;
    free_av_list(obj->headers);
    free_chain(obj->body);
    xfree(obj);
}
