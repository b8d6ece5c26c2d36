// HTML pages for FTP directories: the LIST output rendered line by line as
// it arrives, each part written to the client and stored in the object so
// that the cached copy is the page the client saw.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/settings.h"
#include "ftp/ftp_ctx.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"
#include "config/current.h"

namespace quib::ftp {
namespace {

constexpr int kTrace = LOG_DBG | LOG_FTP;

struct kind_icon {
    const char *file;
    const char *alt;
    const char *inline_svg;  // the picture inside the page when no icon host is set
};

// Small SVG pictures as base64 data URLs: nothing in them that a URL may
// not hold, so checkers and browsers take them as they are.
#define QUIB_SVG(base64) "data:image/svg+xml;base64," base64

kind_icon icon_for(char first) {
    switch (first | 0x20) {
    case '-' | 0x20:
        return {"binary.gif", "[File] ",
                QUIB_SVG("PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxNicgaGVpZ2h0PScx"
                         "Nic+PHBhdGggZD0nTTMgMWg3bDMgM3YxMUgzeicgZmlsbD0nI2ZmZicgc3Ryb2tlPScjNTU1Jy8+PC9z"
                         "dmc+")};
    case 'd':
        return {"dir.gif", "[Dir ] ",
                QUIB_SVG("PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxNicgaGVpZ2h0PScx"
                         "Nic+PHBhdGggZD0nTTEgM2g1bDIgMmg3djlIMXonIGZpbGw9JyNlOGM1NWEnIHN0cm9rZT0nIzk0Nicv"
                         "Pjwvc3ZnPg==")};
    case 'l':
        return {"link.gif", "[Link] ",
                QUIB_SVG("PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxNicgaGVpZ2h0PScx"
                         "Nic+PHBhdGggZD0nTTMgOGg4TTggNGw0IDQtNCA0JyBmaWxsPSdub25lJyBzdHJva2U9JyMzMzcnIHN0"
                         "cm9rZS13aWR0aD0nMicvPjwvc3ZnPg==")};
    default:
        return {"unknown.gif", "[Unkn] ",
                QUIB_SVG("PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxNicgaGVpZ2h0PScx"
                         "Nic+PGNpcmNsZSBjeD0nOCcgY3k9JzgnIHI9JzYnIGZpbGw9JyNjY2MnIHN0cm9rZT0nIzU1NScvPjwv"
                         "c3ZnPg==")};
    }
}

#undef QUIB_SVG


std::string html(std::string_view s) {
    std::string in(s);
    XPtr<char> out(html_escaping(in.c_str()));
    if (!out) throw std::bad_alloc();
    return out.get();
}

std::string urlenc(std::string_view s) {
    std::string in(s);
    XPtr<char> out(url_escape(in.c_str()));
    if (!out) throw std::bad_alloc();
    return out.get();
}

// Icons come from icons-host when one is set (icons-port, default 80, and
// icons-path, default "icons"); otherwise they are drawn inside the page, so
// that no request leaves for a host that may not serve them.
struct icon_place {
    std::string host, port, path;
};

icon_place icon_location() {
    icon_place p;
    if (!quib::cfg().icons_host[0]) return p;
    p.host = quib::cfg().icons_host;
    p.port = quib::cfg().icons_port[0] ? quib::cfg().icons_port : "80";
    p.path = quib::cfg().icons_path[0] ? quib::cfg().icons_path : "icons";
    return p;
}

std::string icon_src(const icon_place &icons, const kind_icon &kind) {
    if (icons.host.empty()) return kind.inline_svg;
    return "http://" + html(icons.host) + ":" + html(icons.port) + "/" + html(icons.path) + "/" + kind.file;
}

std::string port_text(const request *rq) {
    if (rq->url.port == 21 || rq->url.port == 0) return "";
    return ":" + std::to_string(rq->url.port);
}

// The host as it goes into a URL: an IPv6 address in brackets.
std::string url_host(const char *host) {
    if (!host) return "";
    if (std::strchr(host, ':')) return "[" + html(host) + "]";
    return html(host);
}

// <a href="..."> for an entry: scheme, credentials, host, port, directory,
// name (both URL-encoded).
std::string link(ftp_ctx *ctx, const std::string &enc_name, std::string_view text) {
    const request *rq = ctx->rq;
    const url &ou = ctx->obj->url;
    const std::string dir = urlenc(ctx->path ? ctx->path : "");
    std::string href = html(ou.proto ? ou.proto : "ftp") + "://";
    if (rq->url.login) {
        href += html(rq->url.login);
        const bool header_credentials = attr_value(rq->av_pairs, "Authorization:") != nullptr;
        if (rq->url.password && !header_credentials) href += ":" + html(rq->url.password);
        href += "@";
    }
    href += url_host(ou.host) + port_text(rq);
    if (dir.empty() || dir[0] != '/') href += "/";
    href += dir;
    const char *opath = ou.path ? ou.path : "";
    const size_t ol = std::strlen(opath);
    if (ol == 0 || opath[ol - 1] != '/') href += "/";
    href += enc_name;
    return "<a href=\"" + href + "\">" + html(text) + "</a> ";
}

bool listed(const string_list *names, std::string_view name) {
    for (const string_list *n = names; n; n = n->next)
        if (n->string && name == n->string) return true;
    return false;
}

// A name the columns cut short (one that begins with blanks): the longest
// NLST name that ends where the parsed name ends and holds it whole.
void widen_to_listed(std::string_view line, const string_list *names, listing_entry &e) {
    if (!names || listed(names, line.substr(e.name_at, e.name_len))) return;
    const size_t end = e.name_at + e.name_len;
    for (const string_list *n = names; n; n = n->next) {
        if (!n->string) continue;
        const std::string_view name(n->string);
        if (name.size() <= e.name_len || name.size() >= end) continue;
        const size_t at = end - name.size();
        if (line.substr(at, name.size()) == name && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
            e.name_len = name.size();
            e.name_at = at;
        }
    }
}

// The columns of an EPLF line, which has none of its own: its size (or
// "<DIR>") and its time, as a Unix line would show them.
std::string eplf_columns(const listing_entry &e) {
    char size[24] = "";
    if (e.kind == 'd') std::snprintf(size, sizeof size, "%s", "<DIR>");
    else if (e.size >= 0) std::snprintf(size, sizeof size, "%lld", e.size);
    char when[32] = "";
    if (e.mtime >= 0) {
        const time_t t = static_cast<time_t>(e.mtime);
        struct tm tm{};
        if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%b %d %Y %H:%M", &tm);
    }
    char out[80];
    std::snprintf(out, sizeof out, "%12s %17s", size, when);
    return out;
}

std::string render_line(ftp_ctx *ctx, std::string_view line) {
    const icon_place icons = icon_location();
    // The name: from the line's own form (Unix, DOS, EPLF) when it has one,
    // else from the NLST names.
    listing_entry entry;
    entry.kind = line[0];
    size_t at = std::string_view::npos;
    size_t name_len = 0;
    if (ctx->names_only) {
        // An NLST answer: the line is the name.
        at = 0;
        name_len = line.size();
        if (line.back() == '/') entry.kind = 'd';
        else entry.kind = '?';
    } else if (parse_listing_line(line, &entry)) {
        widen_to_listed(line, ctx->names, entry);
        at = entry.name_at;
        name_len = entry.name_len;
    } else {
        entry = listing_entry{};
        entry.kind = line[0];
        at = find_listing_name(line, ctx->names, &name_len);
    }
    const kind_icon kind = icon_for(entry.kind);
    const std::string img_head =
        "<img src=\"" + icon_src(icons, kind) + "\" width=\"16\" height=\"16\" alt=\"" + kind.alt + "\">";
    if (at != std::string_view::npos) {
        std::string_view attrs = line.substr(0, at);
        while (!attrs.empty() && (attrs.back() == ' ' || attrs.back() == '\t')) attrs.remove_suffix(1);
        const std::string columns = entry.eplf ? eplf_columns(entry) : std::string(attrs);
        const std::string_view name = line.substr(at, name_len);
        std::string enc = urlenc(name);
        if (kind.file[0] == 'd' && (enc.empty() || enc.back() != '/')) enc += "/";
        std::string out = img_head + html(columns) + " " + link(ctx, enc, name);
        // A link shows where it points; it is followed by its own name.
        if (entry.target_len) out += "-&gt; " + html(line.substr(entry.target_at, entry.target_len));
        return out + "\n";
    }
    std::string out;
    int n = 0;
    size_t pos = 0;
    char tmp[64];
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(pos, end - pos);
        pos = end;
        const std::string f = html(field);
        auto padded = [&](const char *fmt) {
            if (f.size() < 40) {
                std::snprintf(tmp, sizeof tmp, fmt, f.c_str());
                out += tmp;
            } else {
                out += f + " ";
            }
        };
        if (n == 0) out += img_head + f + " ";
        else if (n >= 1 && n <= 3) padded("%4s ");
        else if (n == 4) {
            padded("%5s ");
            if (is_month(field)) ++n;
        } else if (n == 5 || n == 6) padded("%3.3s ");
        else if (n == 7) padded("%5s ");
        else if (n == 8) out += link(ctx, urlenc(field), field);
        else out += f + " ";
        ++n;
    }
    return out + "\n";
}

}  // namespace

size_t find_listing_name(std::string_view line, const string_list *names, size_t *name_len) {
    struct hit {
        size_t start, len;
    };
    std::vector<hit> hits;
    for (const string_list *n = names; n; n = n->next) {
        if (!n->string || !*n->string) continue;
        const std::string_view name(n->string);
        for (size_t p = line.find(name, 1); p != std::string_view::npos; p = line.find(name, p + 1)) {
            const size_t end = p + name.size();
            if (line[p - 1] == ' ' && (end == line.size() || line[end] == ' ')) hits.push_back({p, name.size()});
        }
    }
    if (hits.empty()) return std::string_view::npos;
    hit right = hits[0];
    for (const hit &h : hits)
        if (h.start > right.start) right = h;
    // Of the names covering that occurrence the longest wins, whatever the
    // list order, so "a b.txt" is never cut down to "b.txt".
    const hit *best = nullptr;
    for (const hit &h : hits) {
        if (h.start <= right.start && h.start + h.len >= right.start + right.len && (!best || h.len > best->len))
            best = &h;
    }
    if (name_len) *name_len = best->len;
    return best->start;
}

}  // namespace quib::ftp

using namespace quib::ftp;

extern "C" int list_parser(char *line, void *arg) {
    auto *ctx = static_cast<ftp_ctx *>(arg);
    if (!ctx || !ctx->rq) {
        my_xlog(LOG_SEVERE, "list_parser(): Fatal: req==NULL in list parser.\n");
        return -1;
    }
    if (!ctx->obj) {
        my_xlog(LOG_SEVERE, "list_parser(): Fatal: obj==NULL in list parser.\n");
        return -1;
    }
    if (!ctx->obj->url.path || !*ctx->obj->url.path) {
        my_xlog(LOG_SEVERE, "list_parser(): Fatal: path== in list parser.\n");
        return -1;
    }
    if (!line) return 0;
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty()) return 0;
    try {
        write_and_store(ctx, render_line(ctx, l));
    } catch (const std::bad_alloc &) {
        my_xlog(LOG_SEVERE, "list_parser(): No space for tembuf\n");
    }
    return 0;
}

namespace {

// The URL path up to its last "/", without ";type=".
std::string directory_of(const char *path) {
    std::string p = path && *path ? path : "/";
    const size_t semi = p.rfind(";type=");
    if (semi != std::string::npos && semi + 7 == p.size()) p.resize(semi);
    p.resize(p.rfind('/') + 1);
    return p.empty() ? "/" : p;
}

std::string page_head(ftp_ctx *ctx) {
    const request *rq = ctx->rq;
    const url &ou = ctx->obj->url;
    const std::string dir = directory_of(ou.path);
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    s += "<title>ftp LIST " + html(dir) + "</title>\n";
    s += "<base href=\"" + html(ou.proto ? ou.proto : "ftp") + "://" + url_host(ou.host) + port_text(rq) +
         html(dir) + "\">\n";
    s += "<style>img{vertical-align:text-bottom}</style>\n";
    s += "</head><body>\n";
    // The parent is taken from the URL: the server's own idea of the
    // directory (PWD) is absolute and differs from the URL for a login whose
    // home is not the root.
    if (dir.size() > 1) {
        std::string up = dir.substr(0, dir.size() - 1);
        up.resize(up.rfind('/') + 1);
        std::string h = "<h2><a href=\"" + html(rq->url.proto ? rq->url.proto : "ftp") + "://";
        if (rq->url.login) h += html(rq->url.login) + "@";
        h += url_host(rq->url.host) + port_text(rq);
        h += html(up) + "\">Go to parent directory</a></h2>\n";
        s += h;
    }
    s += "<h2>Directory listing for &lt;" + html(rq->url.path ? rq->url.path : "") + "&gt; follows:</h2>\n";
    s += "<pre>\n";
    return s;
}

}  // namespace

extern "C" int recv_ftp_list(ftp_ctx *ctx) {
    my_xlog(kTrace, "recv_ftp_list(): Receiving list.\n");
    ctx->kind = 1;
    mem_obj *obj = ctx->obj;
    if (!accept_data(ctx, "recv_ftp_list")) {
        ctx->kind = 0;
        return -1;
    }
    if (!start_container(ctx, obj, "recv_ftp_list")) return -1;
    // The page holds the names as the server sent them, and servers send
    // UTF-8 (RFC 2640).
    if (send_ftp_answer_header(ctx->client, "text/html; charset=utf-8", 0, obj, ctx) < 0) return -1;
    try {
        write_and_store(ctx, page_head(ctx));
    } catch (const std::bad_alloc &) {
        my_xlog(LOG_SEVERE, "recv_ftp_list(): No space for the page head.\n");
    }
    ctx->received = 0;
    int result = 0;
    int off = 0;
    char buf[160];
    for (;;) {
        const int r = readt(ctx->data, buf, static_cast<int>(sizeof buf) - 1, kIoTimeout);
        if (r == 0) break;
        if (r < 0) {
            my_xlog(kTrace, "recv_ftp_list(): Read list: %m\n");
            result = -1;
            break;
        }
        ctx->received += r;
        buff *b = ctx->list_buf;
        if (attach_data(buf, r, b) != 0) {
            result = -1;
            break;
        }
        parse_answ(b, &off, list_parser, ctx);
        if (off > 0) {
            std::memmove(b->data, b->data + off, static_cast<size_t>(b->used - off));
            b->used -= off;
            off = 0;
        }
        if (b->used > kMaxPendingLine) b->used = 0;  // a line without end is dropped
    }
    // A last line without its line end.
    if (ctx->list_buf && ctx->list_buf->used > 0 && ctx->list_buf->used < kMaxPendingLine) {
        std::string tail(ctx->list_buf->data, static_cast<size_t>(ctx->list_buf->used));
        list_parser(tail.data(), ctx);
    }
    if (write_and_store(ctx, "</pre>\n</body></html>\n") < 0) result = -1;
    my_xlog(kTrace, "recv_ftp_list(): Data connection closed.\n");
    return result;
}
