// The configuration scanner: lexical contexts, keywords and `include`.
#pragma once

#include "config/read_errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quib::config {

enum class Ctx { Top, IncludeName, Group, Peer, HttpSec, Rest, PeerAccess, Storage, ModHeader,
                 ModBody };

enum class Tok { End, Eos, Keyword, Number, Network, Word, Text, Line, Punct };

enum Kw {
    K_NONE,
    // top level
    K_LOGFILE, K_ACCESSLOG, K_STATISTICS, K_PIDFILE, K_NAMESERVER, K_BIND, K_BIND_ACL,
    K_EXPIRETIME, K_DB_CACHE_MEM, K_ACL, K_ALWAYS_CHECK_FRESHNESS, K_STOP_CACHE_ACL,
    K_MAXRESIDENT, K_LOAD_WINDOW, K_MINRESIDENT, K_SWAP_ADVANCE, K_INSERT_X_FORWARDED_FOR, K_INSERT_VIA,
    K_DBHOME, K_DBNAME, K_FORCE_HTTP11, K_FORCE_COMPLETION, K_ACL_DENY, K_ACL_ALLOW,
    K_DONT_CACHE_WITHOUT_LAST_MODIFIED, K_USERID, K_ANON_FTP_PASSW, K_CHROOT, K_BLACKLIST,
    K_START_RED, K_REFUSE_AT, K_INCLUDE, K_STORAGE, K_GROUP, K_MODULE, K_PEER, K_PARENT,
    K_FTP_EXPIRE_VALUE, K_MAX_EXPIRE_VALUE, K_LAST_MODIFIED_FACTOR, K_ICONS_HOST, K_ICONS_PATH,
    K_ICONS_PORT, K_CONNECT_FROM, K_HTTP_PORT, K_ICP_PORT, K_ICP_TIMEOUT, K_LOG_ICP_QUERIES,
    K_DEFAULT_EXPIRE_VALUE, K_DEFAULT_EXPIRE_INTERVAL, K_DISK_LOW_FREE, K_DISK_OK_FREE,
    K_LOCAL_DOMAIN, K_LOCAL_NETWORKS, K_REFRESH_PATTERN, K_PARENT_AUTH, K_STOP_CACHE,
    K_MEM_MAX, K_LO_MARK, K_HI_MARK, K_FETCH_WITH_CLIENT_SPEED, K_NEGATIVE_CACHE,
    K_KEEP_ALIVE_TIMEOUT, K_KEEP_ALIVE_REQUESTS,
    K_ALWAYS_CHECK_FRESHNESS_ACL, K_FIRST_BYTE_TIMEOUT, K_SERVER_HEADER_LIMIT, K_HIT_FOR_PASS_TIME,
    K_HTTPS_PORT, K_TLS_CERT, K_TLS_KEY, K_TLS_CA_FILE, K_TLS_CA_DIR,
    K_TLS_CA_CERT, K_TLS_CA_KEY, K_TLS_CERT_CACHE_DIR, K_TLS_INTERCEPT, K_TLS_TUNNEL,
    K_TLS_INTERCEPT_FAILURE, K_TLS_NON_TLS,
    K_REQUEST_TIMEOUT, K_SEND_TIMEOUT, K_DNS_TIMEOUT, K_DNS_NEGATIVE_TTL,
    // group body
    K_NETWORKS, K_NETWORKS_ACL, K_SRCDOMAINS, K_MAXREQRATE, K_BANDWIDTH, K_BADPORTS, K_MISS,
    K_ALLOW, K_DENY, K_AUTH_MODS, K_REDIR_MODS, K_DENYTIME, K_HTTP, K_ICP, K_PER_SESS_BW,
    K_PER_IP_BW, K_PER_IP_CONN,
    // peer body (parent, allow, deny shared)
    K_SIBLING, K_MY_AUTH, K_TLS, K_DSTDOMAIN, K_PEER_ACCESS, K_DOWN_TIMEOUT, K_INCLUDE_COLON,
    // storage body
    K_PATH, K_SIZE, K_OFFSET, K_AUTO,
};

struct Token {
    Tok type = Tok::End;
    int kw = K_NONE;
    int32_t num = 0;
    int64_t big = 0;    // the same number without the 32-bit wrap (byte sizes)
    char punct = 0;
    std::string text;   // the token as written (for messages and values)
};

// Reading failed: what was refused, and where.
struct ReadError {
    ConfigError error;
};

class Scanner {
public:
    // `echo` false: nothing is printed (the checking reader).
    Scanner(std::string top_name, std::string content, bool echo);

    Token next();
    const std::string &file_name() const { return cur_.name; }
    int line() const { return cur_.line; }

    static constexpr int kMaxIncludeDepth = 10;

private:
    struct Input {
        std::string name;
        std::string text;
        size_t pos = 0;
        int line = 1;
    };

    bool at_line_start() const;
    Token scan_common();
    Token scan_rest();
    Token scan_peer_access();
    Token scan_module_header();
    Token scan_module_body();
    void scan_include();
    Token classify(std::string run);
    bool pop_input();

    Input cur_;
    std::vector<Input> stack_;
    Ctx ctx_ = Ctx::Top;
    bool echo_;
};

}  // namespace quib::config
