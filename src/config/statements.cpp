// What each accepted configuration statement stores.
#include "config/statements.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "config/acl_build.h"
#include "config/configuration.h"
#include "config/module_sections.h"
#include "config/scanner.h"
#include "config/settings.h"
#include "quib/log.h"
#include "util/lock_rank.h"

namespace quib::config::stmt {

namespace {

int nameserver_count;

// Copy of the word cut to the field's size.
template <size_t N> void set_text(char (&field)[N], const std::string &word) {
    std::snprintf(field, N, "%s", word.c_str());
}

void replace_string(char *&field, const std::string &word, const char *what) {
    xfree(field);
    field = acl::copy_text(word, what);
}

void printed(const char *format, const char *arg) {
    std::printf(format, arg);
    std::fflush(stdout);
}

// yes/no words; anything else keeps the flag and prints the message.
void yes_no(int &flag, const std::string &word, const char *message) {
    const std::string l = acl::lower(word);
    if (l == "yes") flag = 1;
    else if (l == "no") flag = 0;
    else {
        std::printf("%s", message);
        std::fflush(stdout);
    }
}

// Values kept in a smaller unit; clamped instead of overflowing.
int scaled(int32_t n, int64_t factor) {
    const int64_t v = static_cast<int64_t>(n) * factor;
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

char *base64_of(const std::string &credentials) {
    return base64_encode(credentials.c_str());
}

}  // namespace

void begin_reading() { nameserver_count = 0; }

void end_reading() { building().ns_configured = nameserver_count; }

void invalid_masklen(int masklen) { verb_printf("Invalid masklen %d\n", masklen); }

std::string private_key_problem(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return "private key " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "private key " + path + ": not a regular file";
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "private key " + path + " has mode " + mode +
               ": others may read it; make it 0600 (chmod 600 " + path + ")";
    }
    return "";
}

void word_setting(int kw, const std::string &w) {
    switch (kw) {
    case K_TLS_CERT:
        building().tls_cert = w;
        verb_printf("TLS_CERT:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_KEY:
        building().tls_key = w;  // the path only; the key itself is never printed
        verb_printf("TLS_KEY:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_CA_FILE:
        building().tls_ca_file = w;
        verb_printf("TLS_CA_FILE:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_CA_DIR:
        building().tls_ca_dir = w;
        verb_printf("TLS_CA_DIR:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_CA_CERT:
        building().tls_ca_cert = w;
        verb_printf("TLS_CA_CERT:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_CA_KEY:
        building().tls_ca_key = w;  // the path only
        verb_printf("TLS_CA_KEY:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_CERT_CACHE_DIR:
        building().tls_cert_cache_dir = w;
        verb_printf("TLS_CERT_CACHE_DIR:\t<<%s>>\n", w.c_str());
        break;
    case K_TLS_INTERCEPT_FAILURE:
        building().tls_failure_page = w == "close" ? 0 : 1;
        break;
    case K_TLS_NON_TLS:
        building().tls_non_tls_tunnel = w == "refuse" ? 0 : 1;
        break;
    case K_STATISTICS:
        set_text(building().statistics, w);
        verb_printf("STATISTICS:\t<<%s>>\n", building().statistics);
        break;
    case K_PIDFILE:
        set_text(building().pidfile, w);
        verb_printf("PIDFILE:\t<<%s>>\n", building().pidfile);
        break;
    case K_NAMESERVER: {
        if (nameserver_count >= MAX_NAMESERVERS) {
            verb_printf("You can configure maximum %d nameservers\n", MAX_NAMESERVERS);
            break;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        if (inet_pton(AF_INET, w.c_str(), &sa.sin_addr) != 1) {
            // Not a dotted address: storing it would send queries nowhere.
            std::printf("Invalid nameserver address %s\n", w.c_str());
            std::fflush(stdout);
            break;
        }
        verb_printf("NAMESERVER:\t<<%s>>\n", w.c_str());
        building().ns_sa[nameserver_count++] = sa;
        building().ns_configured = nameserver_count;
        break;
    }
    case K_CONNECT_FROM:
        set_text(building().connect_from, acl::lower(w));
        verb_printf("CONNECT_FROM:\t<<%s>>\n", building().connect_from);
        break;
    case K_STOP_CACHE: {
        verb_printf("STOP_CACHE:\t<<%s>>\n", w.c_str());
        auto *s = acl::alloc_record<string_list>("stop_cache(): 1");
        if (!s) break;
        s->string = acl::copy_text(w, "stop_cache(): 2");
        s->next = building().stop_cache;
        building().stop_cache = s;
        break;
    }
    case K_BIND:
        replace_string(building().bind_addr, w, "bind(): 1");
        break;
    case K_ICONS_HOST:
        set_text(building().icons_host, w);
        verb_printf("ICONS_HOST:\t<<%s>>\n", building().icons_host);
        break;
    case K_ICONS_PATH:
        set_text(building().icons_path, w);
        verb_printf("ICONS_PATH:\t<<%s>>\n", building().icons_path);
        break;
    case K_PARENT_AUTH:
        // The credentials are never echoed.
        xfree(building().parent_auth);
        building().parent_auth = base64_of(w);
        break;
    case K_USERID:
        replace_string(building().quib_user, w, "userid(): 1");
        break;
    case K_ANON_FTP_PASSW:
        replace_string(building().anon_ftp_passw, w, "anon_ftp_passw(): 1");
        break;
    case K_CHROOT:
        replace_string(building().chroot_dir, w, "chroot(): 1");
        break;
    case K_DBHOME:
        printed("%s", "WARNING!!!! dbhome must be moved to module berkeley_db\n");
        break;
    case K_DBNAME:
        printed("%s", "WARNING!!!! dbname must be moved to module berkeley_db\n");
        break;
    case K_INSERT_X_FORWARDED_FOR:
        yes_no(building().insert_x_forwarded_for, w, "insert_x_forwarded_for can be 'yes' or 'no'\n");
        break;
    case K_INSERT_VIA:
        yes_no(building().insert_via, w, "insert_via can be 'yes' or 'no'\n");
        break;
    case K_LOG_ICP_QUERIES: {
        // on/off as other proxies spell it, yes/no as the other switches do.
        const std::string l = acl::lower(w);
        yes_no(building().log_icp_queries, l == "on" ? "yes" : l == "off" ? "no" : l,
               "log_icp_queries can be 'on' or 'off'\n");
        break;
    }
    case K_FETCH_WITH_CLIENT_SPEED:
        yes_no(building().fetch_with_client_speed, w, "fetch_with_client_speed can be 'yes' or 'no'\n");
        break;
    default:
        break;
    }
}

void number_setting(int kw, int32_t n) {
    switch (kw) {
    case K_HTTP_PORT:
        building().http_port = static_cast<uint16_t>(n);
        verb_printf("HTTP_PORT\t<<%d>>\n", building().http_port);
        break;
    case K_HTTPS_PORT:
        building().https_port = static_cast<uint16_t>(n);
        verb_printf("HTTPS_PORT\t<<%d>>\n", building().https_port);
        break;
    case K_ICP_PORT:
        building().icp_port = static_cast<uint16_t>(n);
        verb_printf("ICP_PORT\t<<%d>>\n", building().icp_port);
        break;
    case K_ICP_TIMEOUT:
        building().icp_timeout = scaled(n, 1000);
        verb_printf("ICP_TIMEOUT\t<<%d>>\n", n);
        break;
    case K_NEGATIVE_CACHE:
        building().negative_cache = n;
        verb_printf("NEGATIVE_CACHE\t<<%d>>\n", n);
        break;
    case K_KEEP_ALIVE_TIMEOUT:
        building().keep_alive_timeout = n > 0 ? n : 0;
        verb_printf("KEEP_ALIVE_TIMEOUT\t<<%d>>\n", building().keep_alive_timeout);
        break;
    case K_REQUEST_TIMEOUT:
        building().request_timeout = n > 0 ? n : 30;
        verb_printf("REQUEST_TIMEOUT\t<<%d>>\n", building().request_timeout);
        break;
    case K_SEND_TIMEOUT:
        building().send_timeout = n > 0 ? n : 60;
        verb_printf("SEND_TIMEOUT\t<<%d>>\n", building().send_timeout);
        break;
    case K_DNS_TIMEOUT:
        building().dns_timeout = n > 0 ? n : 30;
        verb_printf("DNS_TIMEOUT\t<<%d>>\n", building().dns_timeout);
        break;
    case K_DNS_NEGATIVE_TTL:
        building().dns_negative_ttl = n > 0 ? n : 0;
        verb_printf("DNS_NEGATIVE_TTL\t<<%d>>\n", building().dns_negative_ttl);
        break;
    case K_KEEP_ALIVE_REQUESTS:
        building().keep_alive_requests = n > 0 ? n : 0;
        verb_printf("KEEP_ALIVE_REQUESTS\t<<%d>>\n", building().keep_alive_requests);
        break;
    case K_ICONS_PORT:
        std::snprintf(building().icons_port, sizeof building().icons_port, "%d", n);
        verb_printf("ICONS_PORT:\t<<%d>>\n", n);
        break;
    case K_FORCE_COMPLETION:
        building().force_completion = n;
        verb_printf("FORCE_COMPLETION: %d%%\n", n);
        break;
    case K_FIRST_BYTE_TIMEOUT:
        building().first_byte_timeout = n > 0 ? n : 60;
        verb_printf("FIRST_BYTE_TIMEOUT:\t<<%d>>\n", building().first_byte_timeout);
        break;
    case K_SERVER_HEADER_LIMIT:
        // Below a few kilobytes ordinary answers would be refused.
        building().server_header_limit = n >= 4096 ? n : 65536;
        verb_printf("SERVER_HEADER_LIMIT:\t<<%d>>\n", building().server_header_limit);
        break;
    case K_HIT_FOR_PASS_TIME:
        building().hit_for_pass_time = n > 0 ? n : 0;
        verb_printf("HIT_FOR_PASS_TIME:\t<<%d>>\n", building().hit_for_pass_time);
        break;
    case K_LAST_MODIFIED_FACTOR:
        building().last_modified_factor = n;
        verb_printf("LAST_MODIFIED_FACTOR: %d\n", n);
        break;
    case K_DEFAULT_EXPIRE_VALUE:
        building().default_expire_value = scaled(n, 86400);
        verb_printf("EXPIRE_VALUE:\t<<%d days>>\n", n);
        break;
    case K_MAX_EXPIRE_VALUE:
        building().max_expire_value = scaled(n, 86400);
        verb_printf("MAX_EXPIRE_VALUE:\t<<%d days>>\n", n);
        break;
    case K_FTP_EXPIRE_VALUE:
        building().ftp_expire_value = scaled(n, 86400);
        verb_printf("FTP_EXPIRE_VALUE:\t<<%d days>>\n", n);
        break;
    case K_DEFAULT_EXPIRE_INTERVAL:
        building().default_expire_interval = scaled(n, 3600);
        verb_printf("EXPIRE_INTERVAL:<<%d hours>>\n", n);
        break;
    case K_DISK_LOW_FREE:
        building().disk_low_free = n;
        verb_printf("DISK_LOW_FREE:\t<<%d %%>>\n", n);
        break;
    case K_DISK_OK_FREE:
        building().disk_ok_free = n;
        verb_printf("DISK_HI_FREE:\t<<%d %%>>\n", n);
        break;
    case K_MINRESIDENT:
        building().minresident = n;
        verb_printf("MINRESIDENT:\t %d\n", n);
        break;
    case K_SWAP_ADVANCE:
        building().swap_advance = n < 1 ? 1 : n;
        verb_printf("SWAP_ADVANCE:\t<<%d>>\n", n);
        break;
    case K_DB_CACHE_MEM:
        printed("%s", "WARNING!!!! db_cache_mem must be moved to module berkeley_db\n");
        break;
    case K_BLACKLIST:
        building().blacklist_len = n;
        break;
    case K_START_RED:
        building().start_red = n;
        break;
    case K_REFUSE_AT:
        building().refuse_at = n;
        break;
    default:
        break;
    }
}

void byte_setting(int kw, int64_t n) {
    const long long v = n;
    switch (kw) {
    case K_MAXRESIDENT:
        building().maxresident = n;
        verb_printf("MAXRESIDENT:\t %lld\n", v);
        break;
    case K_LOAD_WINDOW:
        building().load_window = n;
        verb_printf("LOAD_WINDOW:\t %lld\n", v);
        break;
    case K_MEM_MAX:
        building().mem_max_val = n;
        building().marks_given.mem_max = true;
        verb_printf("MEM_MAX:\t<<%lld>>\n", v);
        break;
    case K_LO_MARK:
        building().lo_mark_val = n;
        building().marks_given.lo_mark = true;
        verb_printf("LO_MARK:\t<<%lld>>\n", v);
        break;
    case K_HI_MARK:
        building().hi_mark_val = n;
        building().marks_given.hi_mark = true;
        verb_printf("HI_MARK:\t<<%lld>>\n", v);
        break;
    default:
        break;
    }
}

void flag_setting(int kw) {
    switch (kw) {
    case K_ALWAYS_CHECK_FRESHNESS:
        building().always_check_freshness = 1;
        verb_printf("ALWAYS CHECK FRESHNESS\n");
        break;
    case K_FORCE_HTTP11:
        building().force_http11 = 1;
        verb_printf("FORCE_HTTP11\n");
        break;
    case K_DONT_CACHE_WITHOUT_LAST_MODIFIED:
        building().dont_cache_without_last_modified = 1;
        break;
    default:
        break;
    }
}

void log_setting(bool access, const std::string &name, bool braces, int32_t num, int32_t size,
                 bool has_mode, const std::string &mode) {
    char *file = access ? building().accesslog : building().logfile;
    int &count = access ? building().accesslog_num : building().logfile_num;
    int &bytes = access ? building().accesslog_size : building().logfile_size;
    int &buffered = access ? building().accesslog_buffered : building().logfile_buffered;
    const char *label = access ? "ACCESSLOG" : "LOGFILE";
    const char *kind = access ? "accesslog" : "logfile";
    std::snprintf(file, CONFIG_PATH_LEN, "%s", name.c_str());
    if (braces) {
        count = num;
        bytes = size;
        verb_printf("%s:\t<<%s>> num: %d, size: %d\n", label, file, num, size);
    } else {
        if (access) count = bytes = 0;
        verb_printf("%s:\t<<%s>>\n", label, file);
    }
    buffered = 0;
    if (!has_mode) return;
    const std::string l = acl::lower(mode);
    if (l == "buffered") {
        buffered = 1;
        std::printf("Making %s %s buffered.\n", kind, file);
    } else if (l == "unbuffered") {
        std::printf("Making %s %s unbuffered.\n", kind, file);
    } else {
        std::printf("Last parameter of %s statement can be `buffered' or `unbuffered': %s\n", kind,
                    mode.c_str());
    }
    std::fflush(stdout);
}

void parent(const std::string &host, int32_t port, bool tls) {
    set_text(building().parent_host, host);
    building().parent_port = port;
    building().parent_tls = tls ? 1 : 0;
    verb_printf("PARENT: %s:%d\n", building().parent_host, port);
}

void local_domain(const std::vector<std::string> &words) {
    verb_printf("LOCAL_DOMAIN\n");
    for (const std::string &w : words) verb_printf("<%s>\n", w.c_str());
    domain_list *entries = domain_entries(words);
    if (!entries) return;
    domain_list *last = entries;
    while (last->next) last = last->next;
    last->next = building().local_domains;
    building().local_domains = entries;
}

void local_networks(const Networks &nets) {
    verb_printf("LOCAL_NETWORKS\n");
    cidr_net *entries = network_entries(nets);
    for (cidr_net *n = entries; n; n = n->next)
        verb_printf("NetWork: <<%8.8x/%d & %08x>>\n", n->network, n->masklen, n->mask);
    cidr_net **tail = &building().local_networks;
    while (*tail) tail = &(*tail)->next;
    *tail = entries;
}

void expiretime(const std::vector<std::string> &words) {
    acl::free_windows(building().expiretime);
    building().expiretime = acl::make_window(words);
}

void acl_statement(int kw, const std::string &text) {
    switch (kw) {
    case K_ACL: acl::parse_named_acl(text.c_str()); break;
    case K_ACL_ALLOW: acl::parse_acl_access(&building().acl_allow, text.c_str()); break;
    case K_ACL_DENY: acl::parse_acl_access(&building().acl_deny, text.c_str()); break;
    case K_TLS_INTERCEPT: case K_TLS_TUNNEL: {
        acl_access_entry *rule = nullptr;
        acl::parse_acl_access(&rule, text.c_str());
        if (rule) building().tls_rules.push_back({kw == K_TLS_INTERCEPT, rule});
        break;
    }
    case K_STOP_CACHE_ACL: acl::parse_acl_access(&building().stop_cache_acl, text.c_str()); break;
    case K_ALWAYS_CHECK_FRESHNESS_ACL:
        verb_printf("ALWAYS CHECK FRESHNESS ACL\n");
        acl::parse_acl_access(&building().always_check_freshness_acl, text.c_str());
        break;
    case K_BIND_ACL: acl::parse_bind_acl(text.c_str()); break;
    default: break;
    }
}

void add_storage(const StorageTemplate &st) {
    verb_printf("Storage: %s (size %lld bytes)\n", st.path.c_str(), static_cast<long long>(st.size));
    auto *s = acl::alloc_record<storage_st>("add_storage(): 1");
    if (!s) return;
    s->path = acl::copy_text(st.path, "add_storage(): 2");
    s->size = st.size;
    s->offset = st.offset;
    s->fd = -1;
    pthread_rwlock_init(&s->lock, nullptr);
    name_lock(&s->lock, LockRank::storage);
    storage_st **tail = &storages;
    while (*tail) tail = &(*tail)->next;
    *tail = s;
}

void add_peer(const PeerTemplate &pt) {
    auto *p = acl::alloc_record<peer>("add_peer(): 1");
    if (!p) return;
    p->name = acl::copy_text(pt.name, "add_peer(): 2");
    p->http_port = static_cast<uint16_t>(pt.http_port);
    p->icp_port = static_cast<uint16_t>(pt.icp_port);
    p->type = static_cast<uint8_t>(pt.type);
    p->down_timeout = pt.down_timeout;
    if (pt.tls) building().tls_peers.push_back(pt.name);
    if (pt.has_auth) p->my_auth = base64_of(pt.my_auth);
    for (const std::string &a : pt.access) {
        verb_printf("PEER_ACCESS: %s\n", a.c_str());
        acl::parse_acl_access(&p->access, a.c_str());
    }
    dom_rule **allow = &p->allow, **deny = &p->deny;
    for (const auto &words : pt.allow)
        if ((*allow = acl::make_dom_rule(words))) allow = &(*allow)->next;
    for (const auto &words : pt.deny)
        if ((*deny = acl::make_dom_rule(words))) deny = &(*deny)->next;
    peer **tail = &peers;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
}

cidr_net *network_entries(const Networks &nets) {
    cidr_net *head = nullptr, **tail = &head;
    for (const NetEntry &net : nets)
        if (cidr_net *n = net.v6 ? acl::make_network6(net.address6, net.masklen)
                                 : acl::make_network(net.address, net.masklen)) {
            *tail = n;
            tail = &n->next;
        }
    return head;
}

domain_list *domain_entries(const std::vector<std::string> &words) {
    domain_list *head = nullptr, **tail = &head;
    for (const std::string &w : words)
        if (domain_list *d = acl::make_domain(w)) {
            *tail = d;
            tail = &d->next;
        }
    return head;
}

group_rules *group_rules_from(const WordLists &allow, const WordLists &deny) {
    auto *r = acl::alloc_record<group_rules>("group_rules_from(): 1");
    if (!r) return nullptr;
    dom_rule **a = &r->allow, **d = &r->deny;
    for (const auto &words : allow)
        if ((*a = acl::make_dom_rule(words))) a = &(*a)->next;
    for (const auto &words : deny)
        if ((*d = acl::make_dom_rule(words))) d = &(*d)->next;
    return r;
}

void add_port_range(PortTable &t, int &used, int32_t from, int32_t count, bool act) {
    if (used >= MAXBADPORTS) {
        if (act) verb_printf("You can use max %d badports ranges\n", MAXBADPORTS);
        return;
    }
    t.ranges[used++] = {from, count};
}

void add_port_word(PortTable &t, int &used, const std::string &word, bool act) {
    int a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(word.c_str(), "%d:%d%c", &a, &b, &tail) != 2) {
        if (act) {
            std::printf("Unrecognized format: %s\n", word.c_str());
            std::fflush(stdout);
        }
        return;
    }
    add_port_range(t, used, a, b - a + 1, act);
}

void module_section(const std::string &name, const std::vector<std::string> &lines) {
    config_module_target target{};
    if (lines.empty()) {
        // An empty body: looked up by the whole name, instance 0, no echo.
        if (find_module_for_section(name.c_str(), &target)) {
            if (target.config_beg) target.config_beg(0);
            if (target.config_end) target.config_end(0);
        }
        return;
    }
    std::string module = name;
    int instance = 0;
    const size_t slash = module.find('/');
    if (slash != std::string::npos) {
        instance = std::atoi(module.c_str() + slash + 1);
        module.resize(slash);
    }
    if (!find_module_for_section(module.c_str(), &target)) {
        verb_printf("Module %s not found\n", module.c_str());
        return;
    }
    verb_printf("Config %s / %d\n", module.c_str(), instance);
    if (target.config_beg) target.config_beg(instance);
    for (const std::string &line : lines) {
        verb_printf("send `%s' to `%s'.\n", line.c_str(), module.c_str());
        if (target.config) {
            std::string copy = line;   // the module may write into its line
            target.config(copy.data(), instance);
        }
    }
    if (target.config_end) target.config_end(instance);
    verb_printf("Done with %s / %d\n", module.c_str(), instance);
}

}  // namespace quib::config::stmt
