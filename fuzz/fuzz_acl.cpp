// The data parsers of named ACLs, access lists, bind rules, refresh patterns,
// time windows, networks and domain rules.
#include <cstdio>
#include <string>
#include <vector>

#include "config/acl_build.h"
#include "config/configuration.h"
#include "fuzz_util.h"

namespace acl = quib::acl;

namespace {

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        if (j > i) w.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quib_fuzz::Input in(data, size);
    const uint8_t what = in.byte();
    // A few named ACLs for the access lists to refer to, then the fuzzed ones.
    acl::parse_named_acl("a urlregex ^http://");
    acl::parse_named_acl("b port 80,443");
    while (in.left()) {
        std::string line = in.text();
        switch (what % 7) {
        case 0: acl::parse_named_acl(line.c_str()); break;
        case 1: {
            acl_access_entry *list = nullptr;
            acl::parse_acl_access(&list, line.c_str());
            acl::free_acl_access(list);
            break;
        }
        case 2: acl::parse_bind_acl(line.c_str()); break;
        case 3: {
            std::vector<std::string> w = words_of(line);
            if (w.size() >= 4) acl::parse_refresh_pattern(w[0].c_str(), std::atoi(w[1].c_str()),
                                                          w[2].c_str(), std::atoi(w[3].c_str()));
            break;
        }
        case 4: acl::free_windows(acl::make_window(words_of(line))); break;
        case 5: {
            uint32_t address = 0;
            int masklen = 0;
            if (acl::parse_network(line, &address, &masklen)) acl::free_networks(acl::make_network(address, masklen));
            break;
        }
        case 6: acl::free_dom_rules(acl::make_dom_rule(words_of(line))); break;
        }
    }
    // The lists the statements built go with the value under construction.
    quib::start_building();
    return 0;
}
