// Building groups from the statements of a `group` section.
#include <cstdio>
#include <cstring>

#include "config/acl_build.h"
#include "config/configuration.h"
#include "config/groups.h"
#include "quib/log.h"
#include "util/lock_rank.h"

namespace quib::acl {

namespace {
// Set once while the library starts, before any thread reads it.
GroupsFreedHook groups_freed_hook = nullptr;
}

// There is one slot, so a second registration replaces the first, and a null hook turns the call
// off.
void set_groups_freed_hook(GroupsFreedHook hook) { groups_freed_hook = hook; }

void groups_freed() {
    if (groups_freed_hook) groups_freed_hook();
}

// Returns null when the record or the copy of its name can't be had. Until finish_group() links
// it, the caller owns the record and must release it with free_group().
group *begin_group(const char *name) {
    verb_printf("Group `%s'.\n", name);
    auto *g = alloc_record<group>("begin_group(): 1");
    if (!g) return nullptr;
    g->name = copy_text(name, "begin_group(): 2");
    pthread_mutex_init(&g->group_mutex, nullptr);
    quib::name_lock(&g->group_mutex, quib::LockRank::group);
    g->dstdomain_cache = hash_create(128, HASH_KEY_STRING);
    // The name is tested only here because free_group() destroys the mutex, which must have been
    // initialised by then.
    if (!g->name) {
        free_group(g);
        return nullptr;
    }
    return g;
}

// Walking to the last link keeps the groups in file order. From here on the list owns the group,
// and the caller must drop its own pointer.
void finish_group(group *g) {
    group **tail = &quib::building().groups;
    while (*tail) tail = &(*tail)->next;
    *tail = g;
}

// Null is accepted, which lets the parser's destructor call this when no group is under
// construction. The group is not unlinked, so it must not be in a list still in use.
void free_group(group *g) {
    if (!g) return;
    xfree(g->name);
    free_networks(g->nets);
    free_domains(g->srcdomains);
    free_group_rules(g->http);
    free_group_rules(g->icp);
    unref_mod_list(g->auth_mods);
    unref_mod_list(g->redir_mods);
    pthread_mutex_destroy(&g->group_mutex);
    quib::forget_lock(&g->group_mutex);
    free_windows(g->denytimes);
    // Decision records of the cache are xmalloc'ed by their writer.
    if (g->dstdomain_cache) hash_destroy(g->dstdomain_cache, xfree);
    free_acl_access(g->networks_acl);
    xfree(g);
}

void free_groups(group *g) {
    while (g) {
        // The link is read first because free_group() releases the record holding it.
        group *next = g->next;
        free_group(g);
        g = next;
    }
}

// Takes over `nets` and releases the list held before, so a repeated statement replaces rather
// than adds. Passing the list the group already holds would leave it pointing at freed memory.
void group_set_networks(group *g, cidr_net *nets) {
    free_networks(g->nets);
    g->nets = nets;
}

void group_set_srcdomains(group *g, domain_list *domains) {
    free_domains(g->srcdomains);
    g->srcdomains = domains;
}

void group_set_rules(group *g, bool icp, group_rules *rules) {
    // A reference to the chosen field, so that the release and the store below act on the same
    // one.
    group_rules *&slot = icp ? g->icp : g->http;
    free_group_rules(slot);
    slot = rules;
}

void group_set_badports(group *g, const port_range (&ports)[MAXBADPORTS]) {
    std::memcpy(g->badports, ports, sizeof g->badports);
}

// Values are stored as given, with no range check here.
void group_set_number(group *g, GroupNumber which, int value) {
    switch (which) {
    case GroupNumber::Bandwidth:
        verb_printf("Bandwidth %dbytes/sec\n", value);
        g->bandwidth = value;
        break;
    case GroupNumber::MaxReqRate:
        g->maxreqrate = value;
        break;
    case GroupNumber::PerSessBw:
        verb_printf("Per session Bandwidth %dbytes/sec\n", value);
        g->per_sess_bw = value;
        break;
    case GroupNumber::PerIpBw:
        verb_printf("Per IP Bandwidth %dbytes/sec\n", value);
        g->per_ip_bw = value;
        break;
    case GroupNumber::PerIpConn:
        verb_printf("Per IP Connections limit: %d\n", value);
        g->per_ip_conn = value;
        break;
    }
}

void group_set_miss(group *g, bool deny) {
    verb_printf(deny ? "MISS DENY\n" : "MISS ALLOWED\n");
    g->miss_deny = deny ? 1 : 0;
}

void group_set_connect_from(group *g, const char *host) {
    // Only the first 63 characters count: a name of 70 is cut before it is resolved and echoed.
    const std::string name = lower(std::string_view(host).substr(0, 63));
    verb_printf("Group conn_from: %s\n", name.c_str());
    sockaddr_in sa{};
    if (!resolve_ipv4(name.c_str(), &sa)) {
        verb_printf("WARNING: Can't resolve group connect_from %s, function disabled.\n",
                    name.c_str());
        // A failed lookup also drops an address set by an earlier statement, and the group is
        // still accepted.
        g->has_conn_from = 0;
        std::memset(&g->conn_from_sa, 0, sizeof g->conn_from_sa);
        return;
    }
    verb_printf("Group connect_from %s enabled.\n", name.c_str());
    g->conn_from_sa = sa;
    g->has_conn_from = 1;
}

// Adds at the front, so windows read as A, B are listed as B, A. A null window is ignored.
void group_add_denytime(group *g, denytime *w) {
    if (!w) return;
    w->next = g->denytimes;
    g->denytimes = w;
}

void group_add_networks_acl(group *g, const std::vector<std::string> &words) {
    parse_networks_acl(&g->networks_acl, words);
}

void group_set_auth_mods(group *g, const std::vector<std::string> &names) {
    verb_printf("AUTH_MODS\n");
    unref_mod_list(g->auth_mods);
    g->auth_mods = make_mod_list(names, false);
}

void group_set_redir_mods(group *g, const std::vector<std::string> &names) {
    verb_printf("REDIR_MODS\n");
    unref_mod_list(g->redir_mods);
    g->redir_mods = make_mod_list(names, true);
}

}  // namespace quib::acl
