// The actions of the configuration statements: what each accepted statement
// stores, with its echo lines and messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/acl_types.h"

namespace quib::config::stmt {

// One network of a statement: IPv4 address and mask length, or IPv6.
struct NetEntry {
    uint32_t address = 0;
    int masklen = 0;
    bool v6 = false;
    uint8_t address6[16] = {};
};
using Networks = std::vector<NetEntry>;
using WordLists = std::vector<std::vector<std::string>>;

void begin_reading();
void end_reading();

void invalid_masklen(int masklen);
void word_setting(int kw, const std::string &word);
void number_setting(int kw, int32_t n);
// Byte counts (`maxresident`, `mem_max`, the marks): 64-bit.
void byte_setting(int kw, int64_t n);
void flag_setting(int kw);
void log_setting(bool access, const std::string &name, bool braces, int32_t num, int32_t size,
                 bool has_mode, const std::string &mode);
void parent(const std::string &host, int32_t port, bool tls);

// Why the private key file cannot be used (missing, not a regular file, or
// readable or writable by others than its owner); empty when it can.
std::string private_key_problem(const std::string &path);
void local_domain(const std::vector<std::string> &words);
void local_networks(const Networks &nets);
void expiretime(const std::vector<std::string> &words);
void acl_statement(int kw, const std::string &text);

struct StorageTemplate {
    std::string path;
    int64_t size = 0;     // bytes; -1 for `size auto`
    int64_t offset = 0;
};
void add_storage(const StorageTemplate &st);

struct PeerTemplate {
    std::string name;
    int32_t http_port = 0;
    int32_t icp_port = 0;
    int type = PEER_SIBLING;
    int32_t down_timeout = 60;
    bool has_auth = false;
    std::string my_auth;
    bool tls = false;  // reached over TLS
    std::vector<std::string> access;
    WordLists allow, deny;
};
void add_peer(const PeerTemplate &pt);

cidr_net *network_entries(const Networks &nets);
domain_list *domain_entries(const std::vector<std::string> &words);
group_rules *group_rules_from(const WordLists &allow, const WordLists &deny);

struct PortTable {
    port_range ranges[MAXBADPORTS];
};
void add_port_range(PortTable &t, int &used, int32_t from, int32_t count, bool act);
void add_port_word(PortTable &t, int &used, const std::string &word, bool act);

void module_section(const std::string &name, const std::vector<std::string> &lines);

}  // namespace quib::config::stmt
