// The state of one FTP conversation of the gateway and the steps that share
// it.  One conversation runs in the client's thread; nothing here is shared
// with other threads except the memory object being filled.
#pragma once

#include <netinet/in.h>
#include <time.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "quib/cache.h"
#include "quib/request.h"
#include "quib/util.h"

// ftp_ctx.flags: the server accepted REST, the answer is partial.
#define FTP_PARTIAL 0x1

struct ftp_ctx {
    int          control;       // control connection, -1 when none
    int          data;          // data connection (PORT: first the listener)
    int          client;
    unsigned int size;          // from SIZE, 0 when unknown
    int          port_mode;     // 1: data connection by PORT
    request     *rq;
    mem_obj     *obj;
    char        *path;          // %-decoded request path, owned
    char        *server_path;   // directory from PWD, owned, or NULL
    buff        *replies;       // every control reply line, for the error page
    string_list *names;         // NLST names, last first
    int          received;
    const char  *content_type;  // static text
    int          kind;          // 0 nothing, 1 listing, 2 file
    buff        *list_buf;
    int          flags;
    sockaddr_storage server_addr;  // peer address of the control connection
    int          status;        // HTTP status of the error page, 0: 502
    char         type;          // transfer type from ";type=": 'a', 'i' or 'd'
    time_t       mtime;         // from MDTM, 0 when unknown
    int          names_only;    // the listing is an NLST answer, one name a line
    int          chunked;       // the answer's body goes to the client in chunks
    long long    body_length;   // the Content-Length the client was told, -1: none
    long long    body_sent;     // body bytes the client took
};

extern "C" {

// Code of the next complete reply behind *off in b (0: incomplete, -1: empty
// buffer or the collector could not take the line).  Lines looked at are
// appended to ctx->replies.
int parse_ftp_srv_answ(buff *b, int *off, ftp_ctx *ctx);
// Hands every complete data line behind *off to fn; 0, or -1 for an empty
// buffer.
int parse_answ(buff *b, int *off, int (*fn)(char *, void *), void *arg);

int  list_parser(char *line, void *ctx);
int  recv_ftp_list(ftp_ctx *ctx);
int  recv_ftp_data(ftp_ctx *ctx);
int  send_ftp_answer_header(int client_so, const char *type, unsigned size, mem_obj *obj, ftp_ctx *ctx);
void ftp_put(int client_so, request *rq, av *headers, ftp_ctx *ctx);
int  ftpmkdir(ftp_ctx *ctx, const char *dir);
void send_401_answer(int client_so, request *rq);
void send_ftp_error_page(ftp_ctx *ctx);

}  // extern "C"

namespace quib::ftp {

inline constexpr int kIoTimeout = 300;
inline constexpr int kControlRead = 2048;
// Longest reply text kept without a line end: a server sending more is cut off.
inline constexpr int kMaxPendingReply = 16384;
// Most reply text the error page collector keeps.
inline constexpr int kMaxCollected = 65536;
// Longest listing line kept without a line end.
inline constexpr int kMaxPendingLine = 16384;

// How long a server may stay silent before a reply (the greeting, or the
// reply to a command): the upstream first-byte wait, in seconds.
int reply_wait_seconds();
// Reads replies on the control connection into rb until one is complete;
// its code, or -1 (closed, error, timeout, bound exceeded: logged with who;
// a silent server sets the 504 page).
int read_reply(ftp_ctx *ctx, buff *rb, int *off, const char *who, const char *what);
// Sends one command; false on failure.
bool send_command(ftp_ctx *ctx, std::string_view text);
// Empties a reply buffer before the next command.
inline void reset_reply(buff *rb, int *off) { rb->used = 0; *off = 0; }

// The object's first body buffer for a transfer that is starting; false
// (the transfer ends: ctx->kind 0) when the object has one already (logged
// under `who`) or memory is short.
bool start_container(ftp_ctx *ctx, mem_obj *obj, const char *who);

// PORT mode: waits up to 10 s for the server's connection on the listener,
// accepts it (only from the server's own address) and makes it ctx->data.
bool accept_data(ftp_ctx *ctx, const char *who);
// Data connection by EPSV or PASV, else PORT or EPRT.
bool open_data_connection(ftp_ctx *ctx);

// The server's port in the data connection reply "229 ... (|||port|)", 0 when
// the text does not have that form.
int parse_epsv_port(std::string_view reply);

// What a line of a LIST answer names: Unix "ls -l", DOS/IIS and EPLF forms.
struct listing_entry {
    size_t name_at = 0, name_len = 0;  // the name inside the line
    char kind = '?';                   // '-' file, 'd' directory, 'l' link, '?' unknown
    // A symbolic link's target ("name -> target"), empty otherwise.
    size_t target_at = 0, target_len = 0;
    // An EPLF line carries no columns: its size ("s" fact, -1 when absent)
    // and modification time ("m" fact, -1 when absent) make them.
    bool eplf = false;
    long long size = -1, mtime = -1;
};
bool parse_listing_line(std::string_view line, listing_entry *entry);

// Whether w is an English month abbreviation, in any case ("Jan").
bool is_month(std::string_view w);

// The RFC 1738 reading of an ftp URL path: ";type=X" taken off, the
// segments %-decoded one by one (so "%2F" stays inside its segment).
struct ftp_path {
    std::vector<std::string> dirs;  // every segment but the last
    std::string file;               // the last segment, "" when the path ends in "/"
    char type = 'i';                // 'a', 'i' or 'd'
};
ftp_path split_ftp_path(std::string_view url_path);

// An error page status for a failed step; 0 keeps what was set before.
inline void fail_with(ftp_ctx *ctx, int status) {
    if (status && !ctx->status) ctx->status = status;
}

// The name whose whole-word occurrence ends a listing line (see the listing
// renderer); npos when no name of the list fits.  *name_len gets its length.
size_t find_listing_name(std::string_view line, const string_list *names, size_t *name_len);

// Whether t holds a character that would split an FTP command.
inline bool unsafe_for_command(const char *t) {
    if (!t) return false;
    for (; *t; ++t)
        if (*t == '\r' || *t == '\n') return true;
    return false;
}

}  // namespace quib::ftp

namespace quib::ftp {

// The two exits of a conversation: the access-log line, the sockets and
// buffers released, the object finished (ready, dated, possibly dead).
// ok: the normal exit (code 200), else the failure exit (code 555).
void finish_conversation(ftp_ctx *ctx, bool ok, long long start_ms);

// Appends text to the object and publishes it to the object's readers.
void store_and_publish(ftp_ctx *ctx, const char *text, int len);
// Writes text to the client (result ignored by the listing) and stores it.
int write_and_store(ftp_ctx *ctx, std::string_view text);
// Writes body bytes to the client, as a chunk when the answer is chunked.
int write_body(ftp_ctx *ctx, const char *data, int len);
// The answer's body went out whole: the last chunk of a chunked one, and
// the client's connection may carry its next request when the body was
// framed and the client took all of it.
void end_answer(ftp_ctx *ctx);

}  // namespace quib::ftp
