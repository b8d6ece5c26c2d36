// Helpers of the ACL and access-decision tests: requests parsed by the real
// request parser, and access-control records built by the configuration
// reader's own statement actions.
#pragma once

// The ACL records carry the regex_t of the PCRE2 POSIX wrapper, which cannot
// share a translation unit with <regex.h>; GoogleTest is told not to pull
// that header in.  These tests use no GoogleTest regular expressions.
#ifndef GTEST_HAS_POSIX_RE
#define GTEST_HAS_POSIX_RE 0
#endif

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/acl_build.h"
#include "config/config.h"
#include "config/configuration.h"
#include "quib/request.h"
#include "util/xstrdup.h"

namespace acl_test {

// A client request parsed from its text, from a client address.
class Req {
public:
    explicit Req(const std::string &line, const std::vector<std::string> &headers = {},
                 const char *client = "10.1.2.3") {
        std::string text = line + "\r\n";
        for (const std::string &h : headers) text += h + "\r\n";
        text += "\r\n";
        int checked = 0;
        parse_rc_ = check_headers(&rq_, text.data(), text.data() + text.size(), &checked, -1);
        set_client(client);
    }
    ~Req() { free_request(&rq_); }
    Req(const Req &) = delete;
    Req &operator=(const Req &) = delete;

    void set_client(const char *addr) {
        rq_.client_sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &rq_.client_sa.sin_addr);
    }
    void set_destination(const char *addr) {
        rq_.dst_sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &rq_.dst_sa.sin_addr);
    }
    void set_user(const char *user) {
        xfree(rq_.user);
        rq_.user = quib::xstrdup(user, "test user");
    }
    bool parsed() const { return parse_rc_ == 0 && rq_.headers_done; }
    request *get() { return &rq_; }
    request *operator->() { return &rq_; }

private:
    request rq_{};
    int parse_rc_ = -1;
};

inline uint32_t host_order(const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// Local time of the tests is UTC; 2024-01-01 was a Monday.
inline time_t utc_moment(int weekday, int hour, int minute) {
    constexpr time_t kMonday = 1704067200;
    const int days_from_monday = (weekday + 6) % 7;
    return kMonday + days_from_monday * 86400 + hour * 3600 + minute * 60;
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every test starts from the defaults and frees what it built.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        reset_config();
    }
    void TearDown() override { reset_config(); }

    // The `acl` statement: "NAME TYPE DATA".
    static named_acl *acl(const std::string &statement) {
        quib::acl::parse_named_acl((" " + statement).c_str());
        const std::string name = statement.substr(0, statement.find(' '));
        named_acl *found = nullptr;
        for (named_acl *a = quib::building().named_acls; a; a = a->next)
            if (name == a->name) found = a;   // the one just added
        return found;
    }
};

}  // namespace acl_test
