// The actions of the configuration statements: what each accepted statement
// stores, with its echo lines and messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/acl_types.h"

namespace quib::config {
struct Directive;
}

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

// What a statement said, by its shape (config/directives.h).
struct Value {
    std::string word;    // Word, YesNo, Choice, KeyFile, AclLine (the text); Log: the file;
                         // Parent: the host; RefreshPattern: the name
    std::string word2;   // Log: the mode word (empty: none); RefreshPattern: the percent
    int32_t num = 0;     // Number, Port; Log: the count; Parent: the port; RefreshPattern: min
    int32_t num2 = 0;    // Log: the size; RefreshPattern: max
    int64_t big = 0;     // Bytes, SizeOrAuto (-1: auto)
    bool flag = false;   // Log: braces given; Parent: tls; Miss: deny
    std::vector<std::string> words;   // Words, Window, Domains, DstDomains
    Networks nets;                    // Networks
    WordLists allow, deny;            // RulesSection
    struct PortTable {
        port_range ranges[MAXBADPORTS];
    } ports{};                        // BadPorts
};
using PortTable = Value::PortTable;

void begin_reading();
void end_reading();

void invalid_masklen(int masklen);

// Stores what the statement of row `d` said at the top level: its action,
// or the value into the row's setting with its echo (config/store.cpp).
void apply(const Directive &d, const Value &v);
// The plain store alone, for actions that adjust the value first.
void store_value(const Directive &d, const Value &v);
// yes/no words (any case) set the flag; anything else keeps it and prints
// the complaint.
void yes_no(int &flag, const std::string &word, const char *complaint);

// Why the private key file cannot be used (missing, not a regular file, or
// readable or writable by others than its owner); empty when it can.
std::string private_key_problem(const std::string &path);

// The top-level statements that do more than store one value.
void logfile(const Directive &d, const Value &v);
void accesslog(const Directive &d, const Value &v);
void nameserver(const Directive &d, const Value &v);
void connect_from(const Directive &d, const Value &v);
void stop_cache(const Directive &d, const Value &v);
void parent_auth(const Directive &d, const Value &v);
void log_icp_queries(const Directive &d, const Value &v);
void moved_to_berkeley_db(const Directive &d, const Value &v);
void parent(const Directive &d, const Value &v);
void local_domain(const Directive &d, const Value &v);
void local_networks(const Directive &d, const Value &v);
void expiretime(const Directive &d, const Value &v);
void refresh_pattern(const Directive &d, const Value &v);
void named_acl(const Directive &d, const Value &v);
void bind_acl(const Directive &d, const Value &v);
void tls_intercept(const Directive &d, const Value &v);
void tls_tunnel(const Directive &d, const Value &v);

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

void add_port_range(PortTable &t, int &used, int32_t from, int32_t count, bool act);
void add_port_word(PortTable &t, int &used, const std::string &word, bool act);

void module_section(const std::string &name, const std::vector<std::string> &lines);

}  // namespace quib::config::stmt
