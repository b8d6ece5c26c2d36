// What each accepted configuration statement stores.
#include "config/statements.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "config/acl_build.h"
#include "config/configuration.h"
#include "config/module_sections.h"
#include "config/directives.h"
#include "config/settings.h"
#include "quib/log.h"
#include "util/abi_records.h"
#include "util/lock_rank.h"

namespace quib::config::stmt {

namespace {

// Number of addresses stored by the reading in progress, and so also the next free index in ns_sa.
// It is shared by the whole process, so two readings must not overlap.
int nameserver_count;

// Copy of the word cut to the field's size.
template <size_t N> void set_text(char (&field)[N], const std::string &word) {
    // N comes from the array itself and snprintf ends the text with a zero byte: a field of 64
    // keeps at most 63 characters of a longer word.
    std::snprintf(field, N, "%s", word.c_str());
}

// The result is handed to the field that stores it, which is later released with xfree.
char *base64_of(const std::string &credentials) {
    return base64_encode(credentials.c_str());
}

// `logfile` and `accesslog`: the file, its rotation and its buffering.
void log_setting(bool access, const Value &v) {
    char *file = access ? building().accesslog : building().logfile;
    int &count = access ? building().accesslog_num : building().logfile_num;
    int &bytes = access ? building().accesslog_size : building().logfile_size;
    int &buffered = access ? building().accesslog_buffered : building().logfile_buffered;
    const char *label = access ? "ACCESSLOG" : "LOGFILE";
    const char *kind = access ? "accesslog" : "logfile";
    std::snprintf(file, CONFIG_PATH_LEN, "%s", v.word.c_str());
    if (v.flag) {
        count = v.num;
        bytes = v.num2;
        verb_printf("%s:\t<<%s>> num: %d, size: %d\n", label, file, v.num, v.num2);
    } else {
        if (access) count = bytes = 0;
        verb_printf("%s:\t<<%s>>\n", label, file);
    }
    buffered = 0;
    if (v.word2.empty()) return;
    const std::string l = acl::lower(v.word2);
    if (l == "buffered") {
        buffered = 1;
        std::printf("Making %s %s buffered.\n", kind, file);
    } else if (l == "unbuffered") {
        std::printf("Making %s %s unbuffered.\n", kind, file);
    } else {
        std::printf("Last parameter of %s statement can be `buffered' or `unbuffered': %s\n", kind,
                    v.word2.c_str());
    }
    std::fflush(stdout);
}

// `tls_intercept` and `tls_tunnel`: one ordered rule each.
void tls_rule(bool intercept, const std::string &text) {
    acl_access_entry *rule = nullptr;
    acl::parse_acl_access(&rule, text.c_str());
    if (rule) building().tls_rules.push_back({intercept, rule});
}

}  // namespace

// Has to run before the first nameserver statement of a reading; otherwise the new addresses would
// be stored behind the count of the previous one.
void begin_reading() { nameserver_count = 0; }

// Each accepted nameserver already updates ns_configured; this also writes the 0 of a reading that
// accepted none.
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

void logfile(const Directive &, const Value &v) { log_setting(false, v); }

void accesslog(const Directive &, const Value &v) { log_setting(true, v); }

void nameserver(const Directive &, const Value &v) {
    const std::string &w = v.word;
    if (nameserver_count >= MAX_NAMESERVERS) {
        verb_printf("You can configure maximum %d nameservers\n", MAX_NAMESERVERS);
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    if (inet_pton(AF_INET, w.c_str(), &sa.sin_addr) != 1) {
        // Not a dotted address: storing it would send queries nowhere.
        std::printf("Invalid nameserver address %s\n", w.c_str());
        std::fflush(stdout);
        return;
    }
    verb_printf("NAMESERVER:\t<<%s>>\n", w.c_str());
    building().ns_sa[nameserver_count++] = sa;
    building().ns_configured = nameserver_count;
}

void connect_from(const Directive &d, const Value &v) {
    Value lowered;
    lowered.word = acl::lower(v.word);
    store_value(d, lowered);
}

void stop_cache(const Directive &d, const Value &v) {
    verb_printf(d.echo, v.word.c_str());
    auto *s = acl::alloc_record<string_list>("stop_cache(): 1");
    if (!s) return;
    s->string = acl::copy_text(v.word, "stop_cache(): 2");
    s->next = building().stop_cache;
    building().stop_cache = s;
}

void parent_auth(const Directive &, const Value &v) {
    xfree(building().parent_auth);
    building().parent_auth = base64_of(v.word);
}

void log_icp_queries(const Directive &d, const Value &v) {
    // on/off as other proxies spell it, yes/no as the other switches do.
    const std::string l = acl::lower(v.word);
    yes_no(building().*d.to.i, l == "on" ? "yes" : l == "off" ? "no" : l,
           "log_icp_queries can be 'on' or 'off'\n");
}

void moved_to_berkeley_db(const Directive &d, const Value &) {
    std::printf("WARNING!!!! %s must be moved to module berkeley_db\n", d.name);
    std::fflush(stdout);
}

void parent(const Directive &, const Value &v) {
    set_text(building().parent_host, v.word);
    building().parent_port = v.num;
    building().parent_tls = v.flag ? 1 : 0;
    verb_printf("PARENT: %s:%d\n", building().parent_host, v.num);
}

void local_domain(const Directive &, const Value &v) {
    verb_printf("LOCAL_DOMAIN\n");
    for (const std::string &w : v.words) verb_printf("<%s>\n", w.c_str());
    domain_list *entries = domain_entries(v.words);
    if (!entries) return;
    domain_list *last = entries;
    while (last->next) last = last->next;
    last->next = building().local_domains;
    building().local_domains = entries;
}

void local_networks(const Directive &, const Value &v) {
    verb_printf("LOCAL_NETWORKS\n");
    cidr_net *entries = network_entries(v.nets);
    for (cidr_net *n = entries; n; n = n->next)
        verb_printf("NetWork: <<%8.8x/%d & %08x>>\n", n->network, n->masklen, n->mask);
    cidr_net **tail = &building().local_networks;
    while (*tail) tail = &(*tail)->next;
    *tail = entries;
}

void expiretime(const Directive &, const Value &v) {
    acl::free_windows(building().expiretime);
    building().expiretime = acl::make_window(v.words);
}

void refresh_pattern(const Directive &, const Value &v) {
    acl::parse_refresh_pattern(v.word.c_str(), v.num, v.word2.c_str(), v.num2);
}

void named_acl(const Directive &, const Value &v) { acl::parse_named_acl(v.word.c_str()); }

void bind_acl(const Directive &, const Value &v) { acl::parse_bind_acl(v.word.c_str()); }

void tls_intercept(const Directive &, const Value &v) { tls_rule(true, v.word); }

void tls_tunnel(const Directive &, const Value &v) { tls_rule(false, v.word); }

void add_storage(const StorageTemplate &st) {
    verb_printf("Storage: %s (size %lld bytes)\n", st.path.c_str(), static_cast<long long>(st.size));
    auto *s = acl::alloc_record<storage_st>("add_storage(): 1");
    if (!s) return;
    quib::mark_record_live(s);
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

// Returns a new list in the order given, which the caller takes over. Entries that could not be
// made are left out, so the result is null when none remain.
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

// Null means that the record itself could not be allocated; with no rules at all the result is a
// record with empty lists.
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

// `used` belongs to the caller and must start at 0 for a new table. A range that finds the table
// full is dropped; `act` decides only whether that is reported, never whether a range is stored.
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
    // The extra %c catches trailing text: `80:90` converts two items and passes, `80` converts one
    // and `80:90x` three, so both are refused.
    if (std::sscanf(word.c_str(), "%d:%d%c", &a, &b, &tail) != 2) {
        if (act) {
            std::printf("Unrecognized format: %s\n", word.c_str());
            std::fflush(stdout);
        }
        return;
    }
    // Both ends belong to the range, hence the + 1: 6000:6010 is stored as start 6000 with count
    // 11.
    add_port_range(t, used, a, b - a + 1, act);
}

// Hands a section to its module in a fixed order: config_beg, config once for each line,
// config_end. Each of the three callbacks may be missing and is then skipped.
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
        // `name/2` means module `name`, instance 2. The number has to be read before the resize
        // cuts it off; atoi gives 0 if no digits follow the slash.
        instance = std::atoi(module.c_str() + slash + 1);
        module.resize(slash);
    }
    // For an unknown module the entire body is skipped, with a message but no failure to the
    // caller.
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
            // The copy lasts only for this round of the loop, so a module must not keep the
            // pointer it is given.
            target.config(copy.data(), instance);
        }
    }
    if (target.config_end) target.config_end(instance);
    verb_printf("Done with %s / %d\n", module.c_str(), instance);
}

}  // namespace quib::config::stmt
