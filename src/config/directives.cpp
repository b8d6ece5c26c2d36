// The directive table.  A row's word is a keyword in every section where it
// has a shape; the first row that matches a spelling wins.  Defaults are in
// the unit the setting is kept in (icp_timeout in microseconds, the expire
// values in seconds); settings without a default start at 0 or empty.
#include "config/directives.h"

#include <cstdlib>

#include "config/acl_build.h"
#include "config/groups.h"
#include "config/statements.h"

namespace quib::config {

namespace {

using C = Configuration;
using S = Shape;
using stmt::PeerTemplate;
using stmt::StorageTemplate;
using stmt::Value;
using acl::GroupNumber;
constexpr Spelling Dash = Spelling::AnyDash;

// Below 1: `instead`.
constexpr Limit positive_or(int32_t instead) { return {.min = 1, .instead = instead}; }
// Written in `unit`s, kept in the smaller unit; echoed as written.
constexpr Limit in_units_of(int32_t unit) { return {.unit = unit, .echo_written = true}; }

template <GroupNumber W> void group_number(group *g, const Value &v) { acl::group_set_number(g, W, v.num); }

constexpr Directive kDirectives[] = {
    {.name = "logfile", .top = S::Log, .act = stmt::logfile},
    {.name = "accesslog", .top = S::Log, .act = stmt::accesslog},
    {.name = "statistics", .top = S::Word, .to = &C::statistics, .echo = "STATISTICS:\t<<%s>>\n"},
    {.name = "pidfile", .top = S::Word, .to = &C::pidfile, .echo = "PIDFILE:\t<<%s>>\n"},
    {.name = "nameserver", .top = S::Word, .act = stmt::nameserver},
    {.name = "bind", .top = S::Word, .to = &C::bind_addr},
    {.name = "bind_acl", .top = S::AclLine, .act = stmt::bind_acl},
    {.name = "expiretime", .top = S::Words, .act = stmt::expiretime},
    {.name = "db_cache_mem", .top = S::Number, .act = stmt::moved_to_berkeley_db},
    {.name = "acl", .top = S::AclLine, .act = stmt::named_acl},
    {.name = "always_check_freshness", .top = S::Flag, .to = &C::always_check_freshness,
     .echo = "ALWAYS CHECK FRESHNESS\n"},
    {.name = "stop_cache_acl", .top = S::AclLine, .to = &C::stop_cache_acl},
    {.name = "maxresident", .top = S::Bytes, .to = &C::maxresident, .def = 1048576,
     .echo = "MAXRESIDENT:\t %lld\n"},
    {.name = "minresident", .top = S::Number, .to = &C::minresident, .echo = "MINRESIDENT:\t %d\n"},
    {.name = "load_window", .top = S::Bytes, .to = &C::load_window, .def = 4194304,
     .echo = "LOAD_WINDOW:\t %lld\n"},
    {.name = "swap_advance", .top = S::Number, .to = &C::swap_advance, .def = 1,
     .limit = {.min = 1, .instead = 1, .echo_written = true}, .echo = "SWAP_ADVANCE:\t<<%d>>\n"},
    {.name = "insert_x_forwarded_for", .top = S::YesNo, .to = &C::insert_x_forwarded_for, .def = 1},
    {.name = "insert_via", .top = S::YesNo, .to = &C::insert_via, .def = 1},
    {.name = "dbhome", .top = S::Word, .act = stmt::moved_to_berkeley_db},
    {.name = "dbname", .top = S::Word, .act = stmt::moved_to_berkeley_db},
    {.name = "force_http11", .top = S::Flag, .to = &C::force_http11, .echo = "FORCE_HTTP11\n"},
    {.name = "force_completion", .top = S::Number, .to = &C::force_completion, .def = 75,
     .echo = "FORCE_COMPLETION: %d%%\n"},
    {.name = "first_byte_timeout", .spelling = Dash, .top = S::Number, .to = &C::first_byte_timeout,
     .def = 60, .limit = positive_or(60), .echo = "FIRST_BYTE_TIMEOUT:\t<<%d>>\n"},
    // Below a few kilobytes ordinary answers would be refused.
    {.name = "server_header_limit", .spelling = Dash, .top = S::Number, .to = &C::server_header_limit,
     .def = 65536, .limit = {.min = 4096, .instead = 65536}, .echo = "SERVER_HEADER_LIMIT:\t<<%d>>\n"},
    {.name = "hit_for_pass_time", .spelling = Dash, .top = S::Number, .to = &C::hit_for_pass_time,
     .def = 10, .limit = positive_or(0), .echo = "HIT_FOR_PASS_TIME:\t<<%d>>\n"},
    {.name = "acl_deny", .top = S::AclLine, .to = &C::acl_deny},
    {.name = "acl_allow", .top = S::AclLine, .to = &C::acl_allow},
    {.name = "dont_cache_without_last_modified", .top = S::Flag, .to = &C::dont_cache_without_last_modified},
    {.name = "userid", .top = S::Word, .to = &C::quib_user},
    {.name = "anon_ftp_passw", .top = S::Word, .to = &C::anon_ftp_passw},
    {.name = "chroot", .top = S::Word, .to = &C::chroot_dir},
    {.name = "blacklist", .top = S::Number, .to = &C::blacklist_len},
    {.name = "start_red", .top = S::Number, .to = &C::start_red},
    {.name = "refuse_at", .top = S::Number, .to = &C::refuse_at},
    {.name = "include", .top = S::Include},
    {.name = "storage", .top = S::StorageSection},
    {.name = "group", .top = S::GroupSection},
    {.name = "module", .top = S::ModuleSection},
    {.name = "peer", .top = S::PeerSection},
    {.name = "parent", .top = S::Parent, .peer = S::Flag, .act = stmt::parent,
     .in_peer = [](PeerTemplate &p, const Value &) { p.type = PEER_PARENT; }},
    {.name = "ftp-expire-value", .top = S::Number, .to = &C::ftp_expire_value, .def = 7 * 86400,
     .limit = in_units_of(86400), .echo = "FTP_EXPIRE_VALUE:\t<<%d days>>\n"},
    {.name = "max-expire-value", .top = S::Number, .to = &C::max_expire_value, .def = 14400,
     .limit = in_units_of(86400), .echo = "MAX_EXPIRE_VALUE:\t<<%d days>>\n"},
    {.name = "last-modified-factor", .top = S::Number, .to = &C::last_modified_factor, .def = 10,
     .echo = "LAST_MODIFIED_FACTOR: %d\n"},
    {.name = "icons-host", .top = S::Word, .to = &C::icons_host, .echo = "ICONS_HOST:\t<<%s>>\n"},
    {.name = "icons-path", .top = S::Word, .to = &C::icons_path, .echo = "ICONS_PATH:\t<<%s>>\n"},
    {.name = "icons-port", .top = S::Number, .to = &C::icons_port, .echo = "ICONS_PORT:\t<<%d>>\n"},
    {.name = "connect_from", .spelling = Dash, .top = S::Word, .group = S::Word, .to = &C::connect_from,
     .echo = "CONNECT_FROM:\t<<%s>>\n", .act = stmt::connect_from,
     .in_group = [](group *g, const Value &v) { acl::group_set_connect_from(g, v.word.c_str()); }},
    {.name = "http_port", .spelling = Dash, .top = S::Port, .to = &C::http_port, .def = 3128,
     .echo = "HTTP_PORT\t<<%d>>\n"},
    {.name = "icp_port", .spelling = Dash, .top = S::Number, .to = &C::icp_port, .def = 3130,
     .echo = "ICP_PORT\t<<%d>>\n"},
    {.name = "icp_timeout", .spelling = Dash, .top = S::Number, .to = &C::icp_timeout, .def = 1000000,
     .limit = in_units_of(1000), .echo = "ICP_TIMEOUT\t<<%d>>\n"},
    {.name = "log_icp_queries", .spelling = Dash, .top = S::Word, .to = &C::log_icp_queries, .def = 1,
     .act = stmt::log_icp_queries},
    {.name = "default_expire_value", .spelling = Dash, .top = S::Number, .to = &C::default_expire_value,
     .def = 7 * 86400, .limit = in_units_of(86400), .echo = "EXPIRE_VALUE:\t<<%d days>>\n"},
    {.name = "default_expire_interval", .spelling = Dash, .top = S::Number,
     .to = &C::default_expire_interval, .def = 3600, .limit = in_units_of(3600),
     .echo = "EXPIRE_INTERVAL:<<%d hours>>\n"},
    {.name = "disk_low_free", .spelling = Dash, .top = S::Number, .to = &C::disk_low_free, .def = 5,
     .echo = "DISK_LOW_FREE:\t<<%d %%>>\n"},
    {.name = "disk_ok_free", .spelling = Dash, .top = S::Number, .to = &C::disk_ok_free, .def = 6,
     .echo = "DISK_HI_FREE:\t<<%d %%>>\n"},
    {.name = "local_domain", .spelling = Dash, .top = S::Domains, .act = stmt::local_domain},
    {.name = "local_networks", .spelling = Dash, .top = S::Networks, .act = stmt::local_networks},
    {.name = "refresh_pattern", .spelling = Dash, .top = S::RefreshPattern, .act = stmt::refresh_pattern},
    // The credentials are never echoed.
    {.name = "parent_auth", .spelling = Dash, .top = S::Word, .act = stmt::parent_auth},
    {.name = "stop_cache", .spelling = Dash, .top = S::Word, .echo = "STOP_CACHE:\t<<%s>>\n",
     .act = stmt::stop_cache},
    {.name = "mem_max", .spelling = Dash, .top = S::Bytes, .to = &C::mem_max_val, .echo = "MEM_MAX:\t<<%lld>>\n",
     .given = &memory_marks_given_rec::mem_max},
    {.name = "lo_mark", .spelling = Dash, .top = S::Bytes, .to = &C::lo_mark_val, .echo = "LO_MARK:\t<<%lld>>\n",
     .given = &memory_marks_given_rec::lo_mark},
    {.name = "hi_mark", .spelling = Dash, .top = S::Bytes, .to = &C::hi_mark_val, .echo = "HI_MARK:\t<<%lld>>\n",
     .given = &memory_marks_given_rec::hi_mark},
    {.name = "fetch_with_client_speed", .spelling = Dash, .top = S::YesNo, .to = &C::fetch_with_client_speed,
     .def = 1},
    {.name = "negative_cache", .spelling = Dash, .top = S::Number, .to = &C::negative_cache,
     .echo = "NEGATIVE_CACHE\t<<%d>>\n"},
    {.name = "keep_alive_timeout", .top = S::Number, .to = &C::keep_alive_timeout, .def = 60,
     .limit = positive_or(0), .echo = "KEEP_ALIVE_TIMEOUT\t<<%d>>\n"},
    {.name = "https_port", .top = S::Number, .to = &C::https_port, .echo = "HTTPS_PORT\t<<%d>>\n"},
    {.name = "tls_cert", .top = S::Word, .to = &C::tls_cert, .echo = "TLS_CERT:\t<<%s>>\n"},
    {.name = "tls_key", .top = S::KeyFile, .to = &C::tls_key, .echo = "TLS_KEY:\t<<%s>>\n"},
    {.name = "tls_ca_file", .top = S::Word, .to = &C::tls_ca_file, .echo = "TLS_CA_FILE:\t<<%s>>\n"},
    {.name = "tls_ca_dir", .top = S::Word, .to = &C::tls_ca_dir, .echo = "TLS_CA_DIR:\t<<%s>>\n"},
    {.name = "tls_ca_cert", .top = S::Word, .to = &C::tls_ca_cert, .echo = "TLS_CA_CERT:\t<<%s>>\n"},
    {.name = "tls_ca_key", .top = S::KeyFile, .to = &C::tls_ca_key, .echo = "TLS_CA_KEY:\t<<%s>>\n"},
    {.name = "tls_cert_cache_dir", .top = S::Word, .to = &C::tls_cert_cache_dir,
     .echo = "TLS_CERT_CACHE_DIR:\t<<%s>>\n"},
    {.name = "tls_intercept", .top = S::AclLine, .act = stmt::tls_intercept},
    {.name = "tls_tunnel", .top = S::AclLine, .act = stmt::tls_tunnel},
    {.name = "tls_intercept_failure", .top = S::Choice, .to = &C::tls_failure_page, .def = 1,
     .choice = {"page", "close"}},
    {.name = "tls_non_tls", .top = S::Choice, .to = &C::tls_non_tls_tunnel, .def = 1,
     .choice = {"tunnel", "refuse"}},
    {.name = "keep_alive_requests", .top = S::Number, .to = &C::keep_alive_requests, .def = 1000,
     .limit = positive_or(0), .echo = "KEEP_ALIVE_REQUESTS\t<<%d>>\n"},
    {.name = "request_timeout", .top = S::Number, .to = &C::request_timeout, .def = 30,
     .limit = positive_or(30), .echo = "REQUEST_TIMEOUT\t<<%d>>\n"},
    {.name = "send_timeout", .top = S::Number, .to = &C::send_timeout, .def = 60, .limit = positive_or(60),
     .echo = "SEND_TIMEOUT\t<<%d>>\n"},
    {.name = "dns_timeout", .top = S::Number, .to = &C::dns_timeout, .def = 30, .limit = positive_or(30),
     .echo = "DNS_TIMEOUT\t<<%d>>\n"},
    {.name = "dns_negative_ttl", .top = S::Number, .to = &C::dns_negative_ttl, .def = 30,
     .limit = positive_or(0), .echo = "DNS_NEGATIVE_TTL\t<<%d>>\n"},
    {.name = "always_check_freshness_acl", .spelling = Spelling::LastDash, .top = S::AclLine,
     .to = &C::always_check_freshness_acl, .echo = "ALWAYS CHECK FRESHNESS ACL\n"},

    // Group sections.
    {.name = "networks", .top = S::Reserved, .group = S::Networks, .peer = S::Reserved, .rules = S::Reserved,
     .storage = S::Reserved,
     .in_group = [](group *g, const Value &v) { acl::group_set_networks(g, stmt::network_entries(v.nets)); }},
    {.name = "networks_acl", .group = S::Words,
     .in_group = [](group *g, const Value &v) { acl::group_add_networks_acl(g, v.words); }},
    {.name = "srcdomains", .group = S::Domains,
     .in_group = [](group *g, const Value &v) { acl::group_set_srcdomains(g, stmt::domain_entries(v.words)); }},
    {.name = "maxreqrate", .group = S::Number, .in_group = group_number<GroupNumber::MaxReqRate>},
    {.name = "bandwidth", .group = S::Number, .in_group = group_number<GroupNumber::Bandwidth>},
    {.name = "badports", .group = S::BadPorts,
     .in_group = [](group *g, const Value &v) { acl::group_set_badports(g, v.ports.ranges); }},
    {.name = "miss", .group = S::Miss, .in_group = [](group *g, const Value &v) { acl::group_set_miss(g, v.flag); }},
    {.name = "allow", .group = S::Reserved, .peer = S::DstDomains, .rules = S::DstDomains,
     .in_peer = [](PeerTemplate &p, const Value &v) { p.allow.push_back(v.words); }},
    {.name = "deny", .group = S::Reserved, .peer = S::DstDomains, .rules = S::DstDomains,
     .in_peer = [](PeerTemplate &p, const Value &v) { p.deny.push_back(v.words); }},
    {.name = "auth_mods", .group = S::Words,
     .in_group = [](group *g, const Value &v) { acl::group_set_auth_mods(g, v.words); }},
    {.name = "redir_mods", .group = S::Words,
     .in_group = [](group *g, const Value &v) { acl::group_set_redir_mods(g, v.words); }},
    {.name = "denytime", .group = S::Window,
     .in_group = [](group *g, const Value &v) { acl::group_add_denytime(g, acl::make_window(v.words)); }},
    {.name = "http", .group = S::RulesSection, .in_group = [](group *g, const Value &v) {
         acl::group_set_rules(g, false, stmt::group_rules_from(v.allow, v.deny));
     }},
    {.name = "icp", .group = S::RulesSection, .in_group = [](group *g, const Value &v) {
         acl::group_set_rules(g, true, stmt::group_rules_from(v.allow, v.deny));
     }},
    {.name = "per_sess_bw", .spelling = Dash, .group = S::Number, .in_group = group_number<GroupNumber::PerSessBw>},
    {.name = "per_ip_bw", .spelling = Dash, .group = S::Number, .in_group = group_number<GroupNumber::PerIpBw>},
    {.name = "per_ip_conn", .spelling = Dash, .group = S::Number, .in_group = group_number<GroupNumber::PerIpConn>},

    // Peer sections (`parent`, `allow` and `deny` above).
    {.name = "sibling", .top = S::Reserved, .group = S::Reserved, .peer = S::Flag, .rules = S::Reserved,
     .storage = S::Reserved, .in_peer = [](PeerTemplate &p, const Value &) { p.type = PEER_SIBLING; }},
    {.name = "my_auth", .peer = S::Word, .in_peer = [](PeerTemplate &p, const Value &v) {
         p.my_auth = v.word;
         p.has_auth = true;
     }},
    {.name = "tls", .peer = S::Flag, .in_peer = [](PeerTemplate &p, const Value &) { p.tls = true; }},
    {.name = "dstdomain", .peer = S::Reserved, .rules = S::Reserved},
    {.name = "peer_access", .spelling = Dash, .peer = S::AclLine,
     .in_peer = [](PeerTemplate &p, const Value &v) { p.access.push_back(v.word); }},
    {.name = "down_timeout", .spelling = Dash, .peer = S::Number,
     .in_peer = [](PeerTemplate &p, const Value &v) { p.down_timeout = v.num; }},
    {.name = "include:", .peer = S::Reserved, .rules = S::Reserved},

    // Storage sections.
    {.name = "path", .storage = S::Word, .in_storage = [](StorageTemplate &s, const Value &v) { s.path = v.word; }},
    {.name = "size", .storage = S::SizeOrAuto,
     .in_storage = [](StorageTemplate &s, const Value &v) { s.size = v.big; }},
    {.name = "offset", .storage = S::Bytes,
     .in_storage = [](StorageTemplate &s, const Value &v) { s.offset = v.big; }},
    {.name = "auto", .storage = S::Reserved},
};

bool spelled_as(std::string_view low, const Directive &d) {
    const std::string_view name = d.name;
    if (low == name) return true;
    if (low.size() != name.size()) return false;
    switch (d.spelling) {
    case Spelling::Exact:
        return false;
    case Spelling::AnyDash:
        for (size_t i = 0; i < low.size(); ++i)
            if (low[i] != name[i] && !(low[i] == '-' && name[i] == '_')) return false;
        return true;
    case Spelling::LastDash: {
        const size_t last = name.rfind('_');
        return low.substr(0, last) == name.substr(0, last) && low[last] == '-' &&
               low.substr(last + 1) == name.substr(last + 1);
    }
    }
    return false;
}

}  // namespace

std::span<const Directive> directives() { return kDirectives; }

const Directive *find_directive(Section s, std::string_view run) {
    const std::string low = acl::lower(run);
    for (const Directive &d : kDirectives)
        if (d.in(s) != Shape::None && spelled_as(low, d)) return &d;
    return nullptr;
}

const Directive &directive(std::string_view name) {
    for (const Directive &d : kDirectives)
        if (name == d.name) return d;
    std::abort();   // a name the code itself gives: the table lacks a row
}

void apply_defaults(Configuration &c) {
    for (const Directive &d : kDirectives) {
        const Target &t = d.to;
        switch (t.kind) {
        case Target::Kind::Int: c.*t.i = static_cast<int>(d.def); break;
        case Target::Kind::Port: c.*t.port = static_cast<uint16_t>(d.def); break;
        case Target::Kind::Bytes: c.*t.bytes = d.def; break;
        default: break;
        }
    }
}

}  // namespace quib::config
