// Recursive-descent parser over the scanner's tokens.  Every statement is
// checked completely before its action runs, so actions happen in file order
// and only for accepted statements.
#include "config/parser.h"

#include <cstring>
#include <memory>
#include <vector>

#include "config/acl_build.h"
#include "config/groups.h"
#include "config/scanner.h"
#include "config/statements.h"

namespace quib::config {

namespace {

class Parser {
public:
    Parser(const std::string &name, std::string content, bool act)
        : sc_(name, std::move(content), act), act_(act) {}
    ~Parser() { acl::free_group(pending_group_); }

    void run() {
        while (true) {
            Token t = take();
            if (t.type == Tok::End) return;
            if (t.type == Tok::Eos) continue;
            if (t.type == Tok::Word) unknown_directive(t);
            if (t.type != Tok::Keyword) fail(t);
            statement(t);
        }
    }

private:
    Token &peek() {
        if (!have_) {
            look_ = sc_.next();
            have_ = true;
        }
        return look_;
    }
    Token take() {
        peek();
        have_ = false;
        return std::move(look_);
    }
    [[noreturn]] void fail(const Token &t) {
        throw ReadError{{sc_.file_name(), sc_.line(), "error on \"" + t.text + "\""}};
    }
    [[noreturn]] void unknown_directive(const Token &t) {
        throw ReadError{{sc_.file_name(), sc_.line(), "unknown directive \"" + t.text + "\""}};
    }
    bool is_punct(const Token &t, char c) const { return t.type == Tok::Punct && t.punct == c; }
    bool is_kw(const Token &t, int kw) const { return t.type == Tok::Keyword && t.kw == kw; }
    void expect_punct(char c) {
        Token t = take();
        if (!is_punct(t, c)) fail(t);
    }
    void expect_kw(int kw) {
        Token t = take();
        if (!is_kw(t, kw)) fail(t);
    }
    std::string word() {
        Token t = take();
        if (t.type != Tok::Word) fail(t);
        return t.text;
    }
    int32_t number() {
        Token t = take();
        if (t.type != Tok::Number) fail(t);
        return t.num;
    }
    // A byte count: the full 64-bit value.
    int64_t byte_count() {
        Token t = take();
        if (t.type != Tok::Number) fail(t);
        return t.big;
    }
    // End of a top-level statement (the end of the file ends it too).
    void end_of_statement() {
        Token &t = peek();
        if (t.type == Tok::End) return;
        if (t.type != Tok::Eos) fail(t);
        take();
    }
    // One or more words, each optionally followed by ','.
    std::vector<std::string> word_list() {
        std::vector<std::string> words;
        words.push_back(word());
        while (true) {
            if (is_punct(peek(), ',')) take();
            if (peek().type != Tok::Word) return words;
            words.push_back(take().text);
        }
    }
    // One or more words without commas.
    std::vector<std::string> domain_list() {
        std::vector<std::string> words;
        words.push_back(word());
        while (peek().type == Tok::Word) words.push_back(take().text);
        return words;
    }
    // One or more networks, each checked for its mask length.
    stmt::Networks network_list() {
        stmt::Networks nets;
        do {
            Token t = take();
            if (t.type != Tok::Network) fail(t);
            stmt::NetEntry net;
            if (t.text.find(':') != std::string::npos) {
                net.v6 = true;
                if (!acl::parse_network6(t.text, net.address6, &net.masklen)) {
                    if (act_) stmt::invalid_masklen(net.masklen);
                    fail(t);
                }
            } else if (!acl::parse_network(t.text, &net.address, &net.masklen)) {
                if (act_) stmt::invalid_masklen(net.masklen);
                fail(t);
            }
            nets.push_back(net);
        } while (peek().type == Tok::Network);
        return nets;
    }
    std::string text() {
        Token t = take();
        if (t.type != Tok::Text) fail(t);
        return t.text;
    }

    void statement(const Token &kw);
    void http_port_with_address();
    void logfile_statement(bool access);
    void storage_section();
    void peer_section();
    void group_section();
    void group_statement(const Token &kw);
    void rules_section(bool icp);
    void badports_statement();
    void module_section();

    Scanner sc_;
    bool act_;
    Token look_;
    bool have_ = false;
    group *pending_group_ = nullptr;
};

// `http_port ADDRESS:PORT` (an IPv6 address in brackets): the port and,
// as `bind` would, the listening address.
void Parser::http_port_with_address() {
    std::string address;
    Token t = take();
    if (is_punct(t, '[')) {
        address = word();
        if (address.find(':') == std::string::npos) fail(t);
        expect_punct(']');
        t = take();
        if (t.type != Tok::Word || t.text.empty() || t.text.front() != ':') fail(t);
        t.text.erase(0, 1);
    } else {
        if (t.type != Tok::Word) fail(t);
        const size_t colon = t.text.find(':');
        // A bare IPv6 address would leave its port ambiguous: brackets are required.
        if (colon == std::string::npos || colon == 0 || t.text.find(':', colon + 1) != std::string::npos) fail(t);
        address = t.text.substr(0, colon);
        t.text.erase(0, colon + 1);
    }
    const std::string &digits = t.text;
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        fail(t);
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) fail(t);
    end_of_statement();
    if (!act_) return;
    stmt::word_setting(K_BIND, address);
    stmt::number_setting(K_HTTP_PORT, port);
}

void Parser::statement(const Token &kw) {
    switch (kw.kw) {
    case K_LOGFILE: logfile_statement(false); return;
    case K_ACCESSLOG: logfile_statement(true); return;
    case K_STORAGE: storage_section(); return;
    case K_PEER: peer_section(); return;
    case K_GROUP: group_section(); return;
    case K_MODULE: module_section(); return;

    case K_STATISTICS: case K_PIDFILE: case K_NAMESERVER: case K_CONNECT_FROM:
    case K_STOP_CACHE: case K_BIND: case K_ICONS_HOST: case K_ICONS_PATH: case K_PARENT_AUTH:
    case K_USERID: case K_ANON_FTP_PASSW: case K_CHROOT: case K_DBHOME: case K_DBNAME:
    case K_INSERT_X_FORWARDED_FOR: case K_INSERT_VIA: case K_FETCH_WITH_CLIENT_SPEED:
    case K_LOG_ICP_QUERIES: {
        const std::string w = word();
        end_of_statement();
        if (act_) stmt::word_setting(kw.kw, w);
        return;
    }
    case K_HTTP_PORT:
        if (peek().type != Tok::Number) return http_port_with_address();
        [[fallthrough]];
    case K_ICP_PORT: case K_ICP_TIMEOUT: case K_NEGATIVE_CACHE: case K_HTTPS_PORT:
    case K_KEEP_ALIVE_TIMEOUT: case K_KEEP_ALIVE_REQUESTS:
    case K_ICONS_PORT: case K_FORCE_COMPLETION: case K_LAST_MODIFIED_FACTOR:
    case K_DEFAULT_EXPIRE_VALUE: case K_MAX_EXPIRE_VALUE: case K_FTP_EXPIRE_VALUE:
    case K_DEFAULT_EXPIRE_INTERVAL: case K_DISK_LOW_FREE: case K_DISK_OK_FREE:
    case K_MINRESIDENT: case K_SWAP_ADVANCE: case K_DB_CACHE_MEM: case K_BLACKLIST: case K_START_RED:
    case K_REFUSE_AT: case K_FIRST_BYTE_TIMEOUT: case K_SERVER_HEADER_LIMIT: case K_HIT_FOR_PASS_TIME:
    case K_REQUEST_TIMEOUT: case K_SEND_TIMEOUT: case K_DNS_TIMEOUT: case K_DNS_NEGATIVE_TTL: {
        const int32_t n = number();
        end_of_statement();
        if (act_) stmt::number_setting(kw.kw, n);
        return;
    }
    case K_MAXRESIDENT: case K_LOAD_WINDOW: case K_MEM_MAX: case K_LO_MARK: case K_HI_MARK: {
        const int64_t n = byte_count();
        end_of_statement();
        if (act_) stmt::byte_setting(kw.kw, n);
        return;
    }
    case K_ALWAYS_CHECK_FRESHNESS: case K_FORCE_HTTP11: case K_DONT_CACHE_WITHOUT_LAST_MODIFIED:
        end_of_statement();
        if (act_) stmt::flag_setting(kw.kw);
        return;
    case K_PARENT: {
        const std::string host = word();
        const int32_t port = number();
        bool tls = false;
        if (peek().type == Tok::Word) {
            Token flag = take();
            if (flag.text != "tls") fail(flag);
            tls = true;
        }
        end_of_statement();
        if (act_) stmt::parent(host, port, tls);
        return;
    }
    case K_TLS_INTERCEPT_FAILURE: case K_TLS_NON_TLS: {
        Token t = take();
        const char *one = kw.kw == K_TLS_NON_TLS ? "tunnel" : "page";
        const char *other = kw.kw == K_TLS_NON_TLS ? "refuse" : "close";
        if (t.type != Tok::Word || (t.text != one && t.text != other)) fail(t);
        end_of_statement();
        if (act_) stmt::word_setting(kw.kw, t.text);
        return;
    }
    case K_TLS_CERT: case K_TLS_CA_FILE: case K_TLS_CA_DIR: case K_TLS_CA_CERT: case K_TLS_CERT_CACHE_DIR: {
        const std::string w = word();
        end_of_statement();
        if (act_) stmt::word_setting(kw.kw, w);
        return;
    }
    case K_TLS_KEY: case K_TLS_CA_KEY: {
        const std::string w = word();
        const int line = sc_.line();
        end_of_statement();
        // A private key others can read is no longer private: refused
        // before anything uses it.
        const std::string why = stmt::private_key_problem(w);
        if (!why.empty()) throw ReadError{{sc_.file_name(), line, why}};
        if (act_) stmt::word_setting(kw.kw, w);
        return;
    }
    case K_LOCAL_DOMAIN: {
        const auto words = domain_list();
        end_of_statement();
        if (act_) stmt::local_domain(words);
        return;
    }
    case K_LOCAL_NETWORKS: {
        const auto nets = network_list();
        end_of_statement();
        if (act_) stmt::local_networks(nets);
        return;
    }
    case K_EXPIRETIME: {
        const auto words = word_list();
        end_of_statement();
        if (act_) stmt::expiretime(words);
        return;
    }
    case K_REFRESH_PATTERN: {
        const std::string name = word();
        const int32_t min = number();
        const std::string percent = word();
        const int32_t max = number();
        end_of_statement();
        if (act_) acl::parse_refresh_pattern(name.c_str(), min, percent.c_str(), max);
        return;
    }
    case K_ACL: case K_ACL_ALLOW: case K_ACL_DENY: case K_STOP_CACHE_ACL:
    case K_ALWAYS_CHECK_FRESHNESS_ACL: case K_BIND_ACL: case K_TLS_INTERCEPT: case K_TLS_TUNNEL: {
        const std::string t = text();
        end_of_statement();
        if (act_) stmt::acl_statement(kw.kw, t);
        return;
    }
    default:
        fail(kw);
    }
}

void Parser::logfile_statement(bool access) {
    const std::string name = word();
    bool braces = false;
    int32_t num = 0, size = 0;
    if (is_punct(peek(), '{')) {
        take();
        num = number();
        size = number();
        expect_punct('}');
        braces = true;
    }
    std::string mode;
    bool has_mode = false;
    if (peek().type == Tok::Word) {
        mode = take().text;
        has_mode = true;
    }
    end_of_statement();
    if (act_) stmt::log_setting(access, name, braces, num, size, has_mode, mode);
}

void Parser::storage_section() {
    expect_punct('{');
    stmt::StorageTemplate st;
    bool any = false;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            if (!any) fail(t);
            break;
        }
        if (is_kw(t, K_PATH)) {
            st.path = word();
        } else if (is_kw(t, K_SIZE)) {
            if (is_kw(peek(), K_AUTO)) {
                take();
                st.size = -1;
            } else {
                st.size = byte_count();
            }
        } else if (is_kw(t, K_OFFSET)) {
            st.offset = byte_count();
        } else {
            fail(t);
        }
        expect_punct(';');
        any = true;
    }
    end_of_statement();
    if (act_) stmt::add_storage(st);
}

void Parser::peer_section() {
    stmt::PeerTemplate pt;
    pt.name = word();
    pt.http_port = number();
    pt.icp_port = number();
    expect_punct('{');
    bool any = false;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            if (!any) fail(t);
            break;
        }
        if (t.type != Tok::Keyword) fail(t);
        switch (t.kw) {
        case K_PARENT: pt.type = PEER_PARENT; break;
        case K_SIBLING: pt.type = PEER_SIBLING; break;
        case K_DOWN_TIMEOUT: pt.down_timeout = number(); break;
        case K_TLS: pt.tls = true; break;
        case K_MY_AUTH: pt.my_auth = word(); pt.has_auth = true; break;
        case K_PEER_ACCESS: pt.access.push_back(text()); break;
        case K_ALLOW:
        case K_DENY:
            expect_kw(K_DSTDOMAIN);
            (t.kw == K_ALLOW ? pt.allow : pt.deny).push_back(word_list());
            break;
        default: fail(t);
        }
        expect_punct(';');
        any = true;
    }
    end_of_statement();
    if (act_) stmt::add_peer(pt);
}

void Parser::group_section() {
    const std::string name = word();
    if (act_) {
        pending_group_ = acl::begin_group(name.c_str());
        if (!pending_group_) fail(Token{Tok::Word, K_NONE, 0, 0, 0, name});
    }
    expect_punct('{');
    bool any = false;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            if (!any) fail(t);
            break;
        }
        if (t.type != Tok::Keyword) fail(t);
        group_statement(t);
        any = true;
    }
    end_of_statement();
    if (act_) {
        acl::finish_group(pending_group_);
        pending_group_ = nullptr;
    }
}

void Parser::group_statement(const Token &kw) {
    group *g = pending_group_;
    switch (kw.kw) {
    case K_NETWORKS: {
        const auto nets = network_list();
        expect_punct(';');
        if (act_) acl::group_set_networks(g, stmt::network_entries(nets));
        return;
    }
    case K_NETWORKS_ACL: {
        const auto words = word_list();
        expect_punct(';');
        if (act_) acl::group_add_networks_acl(g, words);
        return;
    }
    case K_SRCDOMAINS: {
        const auto words = domain_list();
        expect_punct(';');
        if (act_) acl::group_set_srcdomains(g, stmt::domain_entries(words));
        return;
    }
    case K_MAXREQRATE: case K_BANDWIDTH: case K_PER_SESS_BW: case K_PER_IP_BW:
    case K_PER_IP_CONN: {
        const int32_t n = number();
        expect_punct(';');
        using acl::GroupNumber;
        const GroupNumber which = kw.kw == K_MAXREQRATE   ? GroupNumber::MaxReqRate
                                  : kw.kw == K_BANDWIDTH  ? GroupNumber::Bandwidth
                                  : kw.kw == K_PER_SESS_BW ? GroupNumber::PerSessBw
                                  : kw.kw == K_PER_IP_BW  ? GroupNumber::PerIpBw
                                                          : GroupNumber::PerIpConn;
        if (act_) acl::group_set_number(g, which, n);
        return;
    }
    case K_CONNECT_FROM: {
        const std::string host = word();
        expect_punct(';');
        if (act_) acl::group_set_connect_from(g, host.c_str());
        return;
    }
    case K_BADPORTS:
        badports_statement();
        return;
    case K_MISS: {
        Token t = take();
        if (!is_kw(t, K_DENY) && !is_kw(t, K_ALLOW)) fail(t);
        expect_punct(';');
        if (act_) acl::group_set_miss(g, t.kw == K_DENY);
        return;
    }
    case K_AUTH_MODS: case K_REDIR_MODS: {
        const auto words = word_list();
        expect_punct(';');
        if (act_) {
            if (kw.kw == K_AUTH_MODS) acl::group_set_auth_mods(g, words);
            else acl::group_set_redir_mods(g, words);
        }
        return;
    }
    case K_DENYTIME: {
        const auto words = word_list();
        if (act_) acl::group_add_denytime(g, acl::make_window(words));
        return;
    }
    case K_HTTP: case K_ICP:
        rules_section(kw.kw == K_ICP);
        return;
    default:
        fail(kw);
    }
}

// http/icp { rules }: a run of allow rules and a run of deny rules, in
// either order, each run at most once.
void Parser::rules_section(bool icp) {
    expect_punct('{');
    std::vector<std::vector<std::string>> allow, deny;
    int last = K_NONE, runs = 0;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) {
            if (runs == 0) fail(t);
            break;
        }
        if (!is_kw(t, K_ALLOW) && !is_kw(t, K_DENY)) fail(t);
        if (t.kw != last) {
            if (++runs > 2) fail(t);
            last = t.kw;
        }
        expect_kw(K_DSTDOMAIN);
        auto words = word_list();
        expect_punct(';');
        (t.kw == K_ALLOW ? allow : deny).push_back(std::move(words));
    }
    if (act_) acl::group_set_rules(pending_group_, icp, stmt::group_rules_from(allow, deny));
}

void Parser::badports_statement() {
    stmt::PortTable table{};
    int used = 0;
    while (true) {
        Token t = take();
        if (t.type == Tok::Number) {
            stmt::add_port_range(table, used, t.num, 1, act_);
        } else if (is_punct(t, '[')) {
            Token a = take();
            if (a.type == Tok::Number) {
                expect_punct(':');
                const int32_t b = number();
                stmt::add_port_range(table, used, a.num, b - a.num + 1, act_);
            } else if (a.type == Tok::Word) {
                stmt::add_port_word(table, used, a.text, act_);
            } else {
                fail(a);
            }
            expect_punct(']');
        } else {
            fail(t);
        }
        Token sep = take();
        if (is_punct(sep, ';')) break;
        if (!is_punct(sep, ',')) fail(sep);
    }
    if (act_) acl::group_set_badports(pending_group_, table.ranges);
}

void Parser::module_section() {
    const std::string name = word();
    expect_punct('{');
    std::vector<std::string> lines;
    while (true) {
        Token t = take();
        if (is_punct(t, '}')) break;
        if (t.type != Tok::Line) fail(t);
        lines.push_back(std::move(t.text));
    }
    end_of_statement();
    if (act_) stmt::module_section(name, lines);
}

}  // namespace

void parse_config(const std::string &file_name, std::string content, bool act) {
    Parser p(file_name, std::move(content), act);
    p.run();
}

}  // namespace quib::config
