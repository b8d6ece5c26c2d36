// Scanner of the configuration language.  Each context recognises its own
// keywords; keywords switch the context the way the statements need it.
#include "config/scanner.h"

#include <cstdio>

#include "config/acl_build.h"
#include "config/file_text.h"
#include "util/text.h"

namespace quib::config {

namespace {

// Where a keyword is recognised.
enum : unsigned { C_TOP = 1, C_GROUP = 2, C_PEER = 4, C_HTTP = 8, C_STORAGE = 16 };
// Which other spellings are accepted.
enum class Form { Exact, AnyDash, LastDash };

struct KeywordDef {
    const char *name;
    int kw;
    unsigned where;
    Form form;
};

constexpr unsigned C_MOST = C_TOP | C_GROUP | C_PEER | C_HTTP | C_STORAGE;

constexpr KeywordDef kKeywords[] = {
    {"logfile", K_LOGFILE, C_TOP, Form::Exact},
    {"accesslog", K_ACCESSLOG, C_TOP, Form::Exact},
    {"statistics", K_STATISTICS, C_TOP, Form::Exact},
    {"pidfile", K_PIDFILE, C_TOP, Form::Exact},
    {"nameserver", K_NAMESERVER, C_TOP, Form::Exact},
    {"bind", K_BIND, C_TOP, Form::Exact},
    {"bind_acl", K_BIND_ACL, C_TOP, Form::Exact},
    {"expiretime", K_EXPIRETIME, C_TOP, Form::Exact},
    {"db_cache_mem", K_DB_CACHE_MEM, C_TOP, Form::Exact},
    {"acl", K_ACL, C_TOP, Form::Exact},
    {"always_check_freshness", K_ALWAYS_CHECK_FRESHNESS, C_TOP, Form::Exact},
    {"stop_cache_acl", K_STOP_CACHE_ACL, C_TOP, Form::Exact},
    {"maxresident", K_MAXRESIDENT, C_TOP, Form::Exact},
    {"minresident", K_MINRESIDENT, C_TOP, Form::Exact},
    {"load_window", K_LOAD_WINDOW, C_TOP, Form::Exact},
    {"swap_advance", K_SWAP_ADVANCE, C_TOP, Form::Exact},
    {"insert_x_forwarded_for", K_INSERT_X_FORWARDED_FOR, C_TOP, Form::Exact},
    {"insert_via", K_INSERT_VIA, C_TOP, Form::Exact},
    {"dbhome", K_DBHOME, C_TOP, Form::Exact},
    {"dbname", K_DBNAME, C_TOP, Form::Exact},
    {"force_http11", K_FORCE_HTTP11, C_TOP, Form::Exact},
    {"force_completion", K_FORCE_COMPLETION, C_TOP, Form::Exact},
    {"first_byte_timeout", K_FIRST_BYTE_TIMEOUT, C_TOP, Form::AnyDash},
    {"server_header_limit", K_SERVER_HEADER_LIMIT, C_TOP, Form::AnyDash},
    {"hit_for_pass_time", K_HIT_FOR_PASS_TIME, C_TOP, Form::AnyDash},
    {"acl_deny", K_ACL_DENY, C_TOP, Form::Exact},
    {"acl_allow", K_ACL_ALLOW, C_TOP, Form::Exact},
    {"dont_cache_without_last_modified", K_DONT_CACHE_WITHOUT_LAST_MODIFIED, C_TOP, Form::Exact},
    {"userid", K_USERID, C_TOP, Form::Exact},
    {"anon_ftp_passw", K_ANON_FTP_PASSW, C_TOP, Form::Exact},
    {"chroot", K_CHROOT, C_TOP, Form::Exact},
    {"blacklist", K_BLACKLIST, C_TOP, Form::Exact},
    {"start_red", K_START_RED, C_TOP, Form::Exact},
    {"refuse_at", K_REFUSE_AT, C_TOP, Form::Exact},
    {"include", K_INCLUDE, C_TOP, Form::Exact},
    {"storage", K_STORAGE, C_TOP, Form::Exact},
    {"group", K_GROUP, C_TOP, Form::Exact},
    {"module", K_MODULE, C_TOP, Form::Exact},
    {"peer", K_PEER, C_TOP, Form::Exact},
    {"parent", K_PARENT, C_TOP | C_PEER, Form::Exact},
    {"ftp-expire-value", K_FTP_EXPIRE_VALUE, C_TOP, Form::Exact},
    {"max-expire-value", K_MAX_EXPIRE_VALUE, C_TOP, Form::Exact},
    {"last-modified-factor", K_LAST_MODIFIED_FACTOR, C_TOP, Form::Exact},
    {"icons-host", K_ICONS_HOST, C_TOP, Form::Exact},
    {"icons-path", K_ICONS_PATH, C_TOP, Form::Exact},
    {"icons-port", K_ICONS_PORT, C_TOP, Form::Exact},
    {"connect_from", K_CONNECT_FROM, C_TOP | C_GROUP, Form::AnyDash},
    {"http_port", K_HTTP_PORT, C_TOP, Form::AnyDash},
    {"icp_port", K_ICP_PORT, C_TOP, Form::AnyDash},
    {"icp_timeout", K_ICP_TIMEOUT, C_TOP, Form::AnyDash},
    {"log_icp_queries", K_LOG_ICP_QUERIES, C_TOP, Form::AnyDash},
    {"default_expire_value", K_DEFAULT_EXPIRE_VALUE, C_TOP, Form::AnyDash},
    {"default_expire_interval", K_DEFAULT_EXPIRE_INTERVAL, C_TOP, Form::AnyDash},
    {"disk_low_free", K_DISK_LOW_FREE, C_TOP, Form::AnyDash},
    {"disk_ok_free", K_DISK_OK_FREE, C_TOP, Form::AnyDash},
    {"local_domain", K_LOCAL_DOMAIN, C_TOP, Form::AnyDash},
    {"local_networks", K_LOCAL_NETWORKS, C_TOP, Form::AnyDash},
    {"refresh_pattern", K_REFRESH_PATTERN, C_TOP, Form::AnyDash},
    {"parent_auth", K_PARENT_AUTH, C_TOP, Form::AnyDash},
    {"stop_cache", K_STOP_CACHE, C_TOP, Form::AnyDash},
    {"mem_max", K_MEM_MAX, C_TOP, Form::AnyDash},
    {"lo_mark", K_LO_MARK, C_TOP, Form::AnyDash},
    {"hi_mark", K_HI_MARK, C_TOP, Form::AnyDash},
    {"fetch_with_client_speed", K_FETCH_WITH_CLIENT_SPEED, C_TOP, Form::AnyDash},
    {"negative_cache", K_NEGATIVE_CACHE, C_TOP, Form::AnyDash},
    {"keep_alive_timeout", K_KEEP_ALIVE_TIMEOUT, C_TOP, Form::Exact},
    {"https_port", K_HTTPS_PORT, C_TOP, Form::Exact},
    {"tls_cert", K_TLS_CERT, C_TOP, Form::Exact},
    {"tls_key", K_TLS_KEY, C_TOP, Form::Exact},
    {"tls_ca_file", K_TLS_CA_FILE, C_TOP, Form::Exact},
    {"tls_ca_dir", K_TLS_CA_DIR, C_TOP, Form::Exact},
    {"tls_ca_cert", K_TLS_CA_CERT, C_TOP, Form::Exact},
    {"tls_ca_key", K_TLS_CA_KEY, C_TOP, Form::Exact},
    {"tls_cert_cache_dir", K_TLS_CERT_CACHE_DIR, C_TOP, Form::Exact},
    {"tls_intercept", K_TLS_INTERCEPT, C_TOP, Form::Exact},
    {"tls_tunnel", K_TLS_TUNNEL, C_TOP, Form::Exact},
    {"tls_intercept_failure", K_TLS_INTERCEPT_FAILURE, C_TOP, Form::Exact},
    {"tls_non_tls", K_TLS_NON_TLS, C_TOP, Form::Exact},
    {"keep_alive_requests", K_KEEP_ALIVE_REQUESTS, C_TOP, Form::Exact},
    {"request_timeout", K_REQUEST_TIMEOUT, C_TOP, Form::Exact},
    {"send_timeout", K_SEND_TIMEOUT, C_TOP, Form::Exact},
    {"dns_timeout", K_DNS_TIMEOUT, C_TOP, Form::Exact},
    {"dns_negative_ttl", K_DNS_NEGATIVE_TTL, C_TOP, Form::Exact},
    {"always_check_freshness_acl", K_ALWAYS_CHECK_FRESHNESS_ACL, C_TOP, Form::LastDash},
    {"networks", K_NETWORKS, C_MOST, Form::Exact},
    {"networks_acl", K_NETWORKS_ACL, C_GROUP, Form::Exact},
    {"srcdomains", K_SRCDOMAINS, C_GROUP, Form::Exact},
    {"maxreqrate", K_MAXREQRATE, C_GROUP, Form::Exact},
    {"bandwidth", K_BANDWIDTH, C_GROUP, Form::Exact},
    {"badports", K_BADPORTS, C_GROUP, Form::Exact},
    {"miss", K_MISS, C_GROUP, Form::Exact},
    {"allow", K_ALLOW, C_GROUP | C_PEER | C_HTTP, Form::Exact},
    {"deny", K_DENY, C_GROUP | C_PEER | C_HTTP, Form::Exact},
    {"auth_mods", K_AUTH_MODS, C_GROUP, Form::Exact},
    {"redir_mods", K_REDIR_MODS, C_GROUP, Form::Exact},
    {"denytime", K_DENYTIME, C_GROUP, Form::Exact},
    {"http", K_HTTP, C_GROUP, Form::Exact},
    {"icp", K_ICP, C_GROUP, Form::Exact},
    {"per_sess_bw", K_PER_SESS_BW, C_GROUP, Form::AnyDash},
    {"per_ip_bw", K_PER_IP_BW, C_GROUP, Form::AnyDash},
    {"per_ip_conn", K_PER_IP_CONN, C_GROUP, Form::AnyDash},
    {"sibling", K_SIBLING, C_MOST, Form::Exact},
    {"my_auth", K_MY_AUTH, C_PEER, Form::Exact},
    {"tls", K_TLS, C_PEER, Form::Exact},
    {"dstdomain", K_DSTDOMAIN, C_PEER | C_HTTP, Form::Exact},
    {"peer_access", K_PEER_ACCESS, C_PEER, Form::AnyDash},
    {"down_timeout", K_DOWN_TIMEOUT, C_PEER, Form::AnyDash},
    {"include:", K_INCLUDE_COLON, C_PEER | C_HTTP, Form::Exact},
    {"path", K_PATH, C_STORAGE, Form::Exact},
    {"size", K_SIZE, C_STORAGE, Form::Exact},
    {"offset", K_OFFSET, C_STORAGE, Form::Exact},
    {"auto", K_AUTO, C_STORAGE, Form::Exact},
};

unsigned context_bit(Ctx c) {
    switch (c) {
    case Ctx::Top: return C_TOP;
    case Ctx::Group: return C_GROUP;
    case Ctx::Peer: return C_PEER;
    case Ctx::HttpSec: return C_HTTP;
    case Ctx::Storage: return C_STORAGE;
    default: return 0;
    }
}

bool spelled_as(const std::string &low, const KeywordDef &k) {
    const std::string name = k.name;
    if (low == name) return true;
    if (low.size() != name.size()) return false;
    switch (k.form) {
    case Form::Exact:
        return false;
    case Form::AnyDash:
        for (size_t i = 0; i < low.size(); ++i)
            if (low[i] != name[i] && !(low[i] == '-' && name[i] == '_')) return false;
        return true;
    case Form::LastDash: {
        std::string alt = name;
        alt[alt.rfind('_')] = '-';
        return low == alt;
    }
    }
    return false;
}

int find_keyword(Ctx c, const std::string &run) {
    const unsigned bit = context_bit(c);
    if (!bit) return K_NONE;
    const std::string low = quib::acl::lower(run);
    for (const KeywordDef &k : kKeywords)
        if ((k.where & bit) && spelled_as(low, k)) return k.kw;
    return K_NONE;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// -?digits[kKmMgG]? -> value, the suffix a left shift.  `value` keeps the
// 32-bit wrap the numeric settings always had; `big` is the exact 64-bit
// value for byte sizes.  A number beyond 64 bits is not a number.
bool as_number(std::string_view run, int32_t *value, int64_t *big) {
    std::string_view digits = run;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
        }
        if (shift) digits.remove_suffix(1);
    }
    if (!all_digits(digits)) return false;
    uint64_t v = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
    for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (kLimit - d) / 10u) return false;
        v = v * 10u + d;
    }
    if (v > (kLimit >> shift)) return false;
    const uint32_t low = static_cast<uint32_t>(v);
    const bool negative = run.front() == '-';
    *value = static_cast<int32_t>((negative ? 0u - low : low) << shift);
    const int64_t exact = static_cast<int64_t>(v << shift);
    *big = negative ? -exact : exact;
    return true;
}

// digits(.digits)*/-?digits
bool as_network(std::string_view run) {
    const size_t slash = run.find('/');
    if (slash == std::string_view::npos) return false;
    if (run.substr(0, slash).find(':') != std::string_view::npos) {
        // IPv6 prefix form: hex digits, colons and at most one dotted tail.
        for (char c : run.substr(0, slash))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return all_digits(run.substr(slash + 1));
    }
    std::string_view addr = run.substr(0, slash), len = run.substr(slash + 1);
    if (!len.empty() && len.front() == '-') len.remove_prefix(1);
    if (!all_digits(len)) return false;
    while (true) {
        const size_t dot = addr.find('.');
        if (!all_digits(addr.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        addr.remove_prefix(dot + 1);
    }
}

bool ends_run(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case ';': case '{': case '}': case '[': case ']': case ',':
        return true;
    default:
        return false;
    }
}

Token punct(char c) {
    Token t;
    t.type = Tok::Punct;
    t.punct = c;
    t.text = std::string(1, c);
    return t;
}

// The end of a statement at a line end.
Token end_of_line() {
    Token t;
    t.type = Tok::Eos;
    t.text = "\n";
    return t;
}

// The token of `type` for the input's text from its position to `end`,
// which the input then moves past.
template <typename Input> Token take_text(Input &in, Tok type, size_t end) {
    Token t;
    t.type = type;
    t.text = in.text.substr(in.pos, end - in.pos);
    in.pos = end;
    return t;
}

// Steps over the line end at the input's position.
template <typename Input> void pass_line_end(Input &in) {
    ++in.pos;
    ++in.line;
}

}  // namespace

Scanner::Scanner(std::string top_name, std::string content, bool echo) : echo_(echo) {
    cur_.name = std::move(top_name);
    cur_.text = std::move(content);
}

bool Scanner::at_line_start() const {
    for (size_t i = cur_.pos; i > 0; --i) {
        const char c = cur_.text[i - 1];
        if (c == '\n') return true;
        if (!is_blank(c)) return false;
    }
    return true;
}

bool Scanner::pop_input() {
    if (stack_.empty()) return false;
    cur_ = std::move(stack_.back());
    stack_.pop_back();
    return true;
}

Token Scanner::next() {
    while (true) {
        if (cur_.pos >= cur_.text.size()) {
            // A section cannot run over the end of a file.
            if (ctx_ == Ctx::Rest || ctx_ == Ctx::PeerAccess) {
                ctx_ = ctx_ == Ctx::Rest ? Ctx::Top : Ctx::Peer;
                if (ctx_ == Ctx::Top) {
                    Token t;
                    t.type = Tok::Eos;
                    return t;
                }
            }
            if (ctx_ != Ctx::Top || !pop_input()) return Token{};
            continue;
        }
        switch (ctx_) {
        case Ctx::Rest: return scan_rest();
        case Ctx::PeerAccess: {
            Token t = scan_peer_access();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::ModHeader: {
            Token t = scan_module_header();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::ModBody: {
            Token t = scan_module_body();
            if (t.type == Tok::End) continue;
            return t;
        }
        case Ctx::IncludeName:
            scan_include();
            continue;
        default: {
            Token t = scan_common();
            if (t.type == Tok::End) continue;
            return t;
        }
        }
    }
}

// Top level, group, peer, http/icp section and storage body.  Returns an End
// token for "nothing yet" (blanks, comments, ignored characters).
Token Scanner::scan_common() {
    const char c = cur_.text[cur_.pos];
    if (is_blank(c)) {
        ++cur_.pos;
        return Token{};
    }
    if (c == '\n') {
        pass_line_end(cur_);
        if (ctx_ != Ctx::Top) return Token{};
        return end_of_line();
    }
    if (c == '#') {
        const size_t nl = cur_.text.find('\n', cur_.pos);
        cur_.pos = nl == std::string::npos ? cur_.text.size() : nl;
        return Token{};
    }
    if (c == '}') {
        const bool line_start = at_line_start();
        ++cur_.pos;
        switch (ctx_) {
        case Ctx::Group:
        case Ctx::Peer:
            if (!line_start) return Token{};   // only a '}' that begins its line closes
            ctx_ = Ctx::Top;
            break;
        case Ctx::HttpSec: ctx_ = Ctx::Group; break;
        case Ctx::Storage: ctx_ = Ctx::Top; break;
        default: break;
        }
        return punct('}');
    }
    if (ends_run(c)) {
        ++cur_.pos;
        return punct(c);
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && !ends_run(cur_.text[end])) ++end;
    std::string run = cur_.text.substr(cur_.pos, end - cur_.pos);
    cur_.pos = end;
    return classify(std::move(run));
}

Token Scanner::classify(std::string run) {
    Token t;
    t.text = run;
    if (run == ":") return punct(':');
    const bool numbers = ctx_ != Ctx::HttpSec;
    const bool networks = ctx_ == Ctx::Top || ctx_ == Ctx::Group;
    if (numbers && as_number(run, &t.num, &t.big)) {
        t.type = Tok::Number;
        return t;
    }
    if (networks && as_network(run)) {
        t.type = Tok::Network;
        return t;
    }
    const int kw = find_keyword(ctx_, run);
    if (kw == K_NONE) {
        t.type = Tok::Word;
        return t;
    }
    t.type = Tok::Keyword;
    t.kw = kw;
    if (ctx_ == Ctx::Top) {
        switch (kw) {
        case K_GROUP: ctx_ = Ctx::Group; break;
        case K_PEER: ctx_ = Ctx::Peer; break;
        case K_STORAGE: ctx_ = Ctx::Storage; break;
        case K_MODULE: ctx_ = Ctx::ModHeader; break;
        case K_ACL: case K_ACL_ALLOW: case K_ACL_DENY: case K_STOP_CACHE_ACL:
        case K_ALWAYS_CHECK_FRESHNESS_ACL: case K_BIND_ACL: case K_TLS_INTERCEPT: case K_TLS_TUNNEL:
            ctx_ = Ctx::Rest;
            break;
        case K_INCLUDE:
            ctx_ = Ctx::IncludeName;
            return Token{};   // the included text takes the place of the statement
        default: break;
        }
    } else if (ctx_ == Ctx::Group && (kw == K_HTTP || kw == K_ICP)) {
        ctx_ = Ctx::HttpSec;
    } else if (ctx_ == Ctx::Peer && kw == K_PEER_ACCESS) {
        ctx_ = Ctx::PeerAccess;
    }
    return t;
}

Token Scanner::scan_rest() {
    if (cur_.text[cur_.pos] == '\n') {
        pass_line_end(cur_);
        ctx_ = Ctx::Top;
        return end_of_line();
    }
    const size_t nl = cur_.text.find('\n', cur_.pos);
    return take_text(cur_, Tok::Text, nl == std::string::npos ? cur_.text.size() : nl);
}

Token Scanner::scan_peer_access() {
    const char c = cur_.text[cur_.pos];
    if (c == '\n') {
        pass_line_end(cur_);
        ctx_ = Ctx::Peer;
        return Token{};
    }
    if (c == ';') {
        ++cur_.pos;
        return punct(';');
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && cur_.text[end] != ';' && cur_.text[end] != '\n') ++end;
    return take_text(cur_, Tok::Text, end);
}

Token Scanner::scan_module_header() {
    const char c = cur_.text[cur_.pos];
    if (is_blank(c)) {
        ++cur_.pos;
        return Token{};
    }
    if (c == '\n') {
        pass_line_end(cur_);
        return Token{};
    }
    if (c == '{') {
        ++cur_.pos;
        ctx_ = Ctx::ModBody;
        return punct('{');
    }
    size_t end = cur_.pos;
    while (end < cur_.text.size() && !is_blank(cur_.text[end]) && cur_.text[end] != '\n' &&
           cur_.text[end] != '{')
        ++end;
    return take_text(cur_, Tok::Word, end);
}

Token Scanner::scan_module_body() {
    const std::string &s = cur_.text;
    if (s[cur_.pos] == '\n') {
        pass_line_end(cur_);
        return Token{};
    }
    const bool line_start = cur_.pos == 0 || s[cur_.pos - 1] == '\n';
    const size_t nl = s.find('\n', cur_.pos);
    const size_t end = nl == std::string::npos ? s.size() : nl;
    if (line_start) {
        if (s[cur_.pos] == '#') {
            cur_.pos = end;
            return Token{};
        }
        size_t i = cur_.pos;
        while (i < end && is_blank(s[i])) ++i;
        if (i < end && s[i] == '}') {
            size_t j = i + 1;
            while (j < end && is_blank(s[j])) ++j;
            if (j == end) {
                cur_.pos = end;
                ctx_ = Ctx::Top;
                return punct('}');
            }
        }
    }
    return take_text(cur_, Tok::Line, end);
}

// Reads the name after `include` and continues in that file.
void Scanner::scan_include() {
    std::string &s = cur_.text;
    while (cur_.pos < s.size() && (is_blank(s[cur_.pos]) || s[cur_.pos] == '\n')) {
        if (s[cur_.pos] == '\n' && echo_) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        ++cur_.pos;
    }
    if (cur_.pos >= s.size()) throw ReadError{{cur_.name, cur_.line, "error on \"\""}};
    size_t end = cur_.pos;
    while (end < s.size() && !is_blank(s[end]) && s[end] != '\n') ++end;
    const std::string name = s.substr(cur_.pos, end - cur_.pos);
    cur_.pos = end;
    ctx_ = Ctx::Top;

    if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth)
        throw ReadError{{cur_.name, cur_.line, "Includes nested too deeply", false}};
    std::string content;
    if (const int err = read_file_text(name, &content))
        throw ReadError{{cur_.name, cur_.line,
                               "Unable to include file " + name + ": " + std::to_string(err), false}};
    stack_.push_back(std::move(cur_));
    cur_ = Input{};
    cur_.name = name;
    cur_.text = std::move(content);
}

}  // namespace quib::config
