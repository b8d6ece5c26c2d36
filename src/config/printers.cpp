// Sorting the group and local networks after a reading, and the echoes of
// the groups, networks and local domains.
#include <arpa/inet.h>

#include <algorithm>

#include "config/acl_build.h"
#include "config/config.h"
#include "config/configuration.h"
#include "quib/log.h"

// Turns the network lists hanging off quib::building() into sorted arrays and echoes them, with
// the groups and local domains, through verb_printf(). sort_networks() needs complete group and
// local lists. print_local_config() must come after it, since it prints the local array and
// counter left there. The group array holds pointers to the list nodes, not copies, so it has to
// be rebuilt whenever those lists change. Printing reads IPv6 nets from network6 and shows other
// nets as eight hex digits.
extern "C" void print_networks(struct cidr_net **nets, int num, int print_group) {
    for (int i = 0; i < num; ++i) {
        const char *name = print_group && nets[i]->group ? nets[i]->group->name : "";
        if (nets[i]->family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(AF_INET6, nets[i]->network6, text, sizeof text);
            verb_printf("print_networks(): Net %s/%-3d[%s]\n", text, nets[i]->masklen, name);
            continue;
        }
        verb_printf("print_networks(): Net %08x/%-2d[%s]\n", nets[i]->network, nets[i]->masklen,
                    name);
    }
}

extern "C" void sort_networks(void) {
    // Pointer and counter are cleared before the rebuild, so no networks, or a failed allocation,
    // leaves a null array with count 0, which print_networks() walks zero times.
    xfree(quib::building().sorted_networks_ptr);
    quib::building().sorted_networks_ptr = nullptr;
    quib::building().sorted_networks_cnt = 0;
    int total = 0;
    for (group *g = quib::building().groups; g; g = g->next)
        for (cidr_net *n = g->nets; n; n = n->next) {
            // print_networks() takes the group name from this back pointer; the same walk counts
            // the nodes to size the array.
            n->group = g;
            ++total;
        }
    if (total > 0) {
        quib::building().sorted_networks_ptr = static_cast<cidr_net **>(
            xmalloc(static_cast<int>(total * sizeof(cidr_net *)), "sort_networks(): 1"));
        if (!quib::building().sorted_networks_ptr) {
            my_xlog(LOG_SEVERE, "sort_networks(): No mem for sorted_networks.\n");
        } else {
            int i = 0;
            for (group *g = quib::building().groups; g; g = g->next)
                for (cidr_net *n = g->nets; n; n = n->next) quib::building().sorted_networks_ptr[i++] = n;
            // Longest mask first: a scan from the front meets a /24 before the /8 around it. The
            // stable sort keeps equal masks in list order.
            std::stable_sort(quib::building().sorted_networks_ptr, quib::building().sorted_networks_ptr + total,
                             [](const cidr_net *a, const cidr_net *b) {
                                 return a->masklen > b->masklen;
                             });
            quib::building().sorted_networks_cnt = total;
        }
    }
    verb_printf("sort_networks(): Sorting networks.\n");
    print_networks(quib::building().sorted_networks_ptr, quib::building().sorted_networks_cnt, 1);

    xfree(quib::building().local_networks_sorted);
    quib::building().local_networks_sorted = quib::acl::sort_network_list(quib::building().local_networks,
                                                         &quib::building().local_networks_sorted_counter);
}

extern "C" void print_groups(void) {
    auto print_rules = [](dom_rule *r) {
        for (; r; r = r->next)
            for (domain_list *d = r->domains; d; d = d->next)
                verb_printf("\tDomain: %s\n", d->domain);
    };
    for (group *g = quib::building().groups; g; g = g->next) {
        // A group without an http section is left out entirely, its name included.
        if (!g->http) continue;
        verb_printf("Group %s\n", g->name);
        verb_printf("Allow:\n");
        print_rules(g->http->allow);
        verb_printf("Deny:\n");
        print_rules(g->http->deny);
    }
}

extern "C" void print_local_config(void) {
    if (quib::building().local_networks_sorted_counter > 0)
        print_networks(quib::building().local_networks_sorted, quib::building().local_networks_sorted_counter, 0);
    if (quib::building().local_domains) {
        verb_printf("Local domains:\n");
        for (domain_list *d = quib::building().local_domains; d; d = d->next) verb_printf("\t%s\n", d->domain);
    }
}
