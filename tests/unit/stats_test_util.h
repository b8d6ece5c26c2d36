// Helpers of the statistics and bandwidth tests: groups read from a real
// configuration text, and client requests from a given address.
#pragma once

#include "config_test_util.h"   // first: it configures GoogleTest

#include <arpa/inet.h>

#include "acl/decisions.h"
#include "quib/request.h"

namespace stats_test {

// Two groups: "limited" (10.1.0.0/16) with a group, per-address and
// per-session limit, and "per_ip" (10.2.0.0/16) with a per-address limit only.
inline const char *kGroups =
    "group limited {\n"
    "    networks 10.1.0.0/16;\n"
    "    bandwidth 1000;\n"
    "    per_ip_bw 500;\n"
    "    per_sess_bw 2000;\n"
    "    http { allow dstdomain * ; }\n"
    "}\n"
    "group per_ip {\n"
    "    networks 10.2.0.0/16;\n"
    "    per_ip_bw 1000;\n"
    "    http { allow dstdomain * ; }\n"
    "}\n";

class GroupsTest : public cfgtest::ConfigTest {
protected:
    void SetUp() override {
        cfgtest::ConfigTest::SetUp();
        ASSERT_EQ(read(kGroups), 0) << err_;
        sort_networks();
    }
    group *find(const char *name) {
        for (group *g = quib::building().groups; g; g = g->next)
            if (std::string(g->name) == name) return g;
        return nullptr;
    }
};

// A request from `client` with its group's settings attached, as the
// session attaches them.
class ClientRequest {
public:
    explicit ClientRequest(const char *client) {
        rq_.client_sa.sin_family = AF_INET;
        inet_pton(AF_INET, client, &rq_.client_sa.sin_addr);
        if (group *g = rq_to_group(&rq_)) attach_group_settings(&rq_, g, nullptr);
    }
    ~ClientRequest() { free_request(&rq_); }
    ClientRequest(const ClientRequest &) = delete;
    ClientRequest &operator=(const ClientRequest &) = delete;
    request *get() { return &rq_; }
    request *operator->() { return &rq_; }
private:
    request rq_{};
};

}  // namespace stats_test
