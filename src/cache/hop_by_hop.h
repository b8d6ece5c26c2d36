// Header fields that belong to one connection only (RFC 9110 section 7.6.1):
// the fixed set and whatever a Connection header lists.  Neither the
// upstream request nor what a client is sent carries them on.
#pragma once

#include <string>
#include <vector>

#include "quib/util.h"

namespace quib::engine {

class hop_by_hop {
public:
    // `headers`: the message's header list (attributes with their colon).
    explicit hop_by_hop(const av *headers);
    bool contains(const char *attr) const;

private:
    std::vector<std::string> listed_;
};

}  // namespace quib::engine
