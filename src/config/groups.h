// Groups: the record under construction while a `group` section is read,
// and their release.
#pragma once

#include <string>
#include <vector>

#include "config/acl_types.h"

namespace quib::acl {

// A new group named `name` (echoed), not yet in the group list.
group *begin_group(const char *name);
// Appends the finished group to the group list.
void finish_group(group *g);
// Releases one group (its redirector list only when the last reference goes).
void free_group(group *g);
void free_groups(group *g);

void group_set_networks(group *g, cidr_net *nets);
void group_set_srcdomains(group *g, domain_list *domains);
void group_set_rules(group *g, bool icp, group_rules *rules);
void group_set_badports(group *g, const port_range (&ports)[MAXBADPORTS]);
enum class GroupNumber { Bandwidth, MaxReqRate, PerSessBw, PerIpBw, PerIpConn };
void group_set_number(group *g, GroupNumber which, int value);
void group_set_miss(group *g, bool deny);
void group_set_connect_from(group *g, const char *host);
void group_add_denytime(group *g, denytime *w);
void group_add_networks_acl(group *g, const std::vector<std::string> &words);
void group_set_auth_mods(group *g, const std::vector<std::string> &names);
void group_set_redir_mods(group *g, const std::vector<std::string> &names);

// A layer above that keeps state found by a group's address (a group of the
// next reading may well get the same address) registers here what drops it;
// reset_config calls it once the groups are freed.
using GroupsFreedHook = void (*)();
void set_groups_freed_hook(GroupsFreedHook hook);
void groups_freed();

}  // namespace quib::acl
