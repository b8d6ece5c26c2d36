// The client's address as text, for either family: logs, reports, refusal
// pages and X-Forwarded-For all show the same thing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "quib/request.h"

namespace quib {

inline std::string client_address_text(const request &rq) {
    char text[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (rq.client_sa6.sin6_family == AF_INET6)
        inet_ntop(AF_INET6, &rq.client_sa6.sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &rq.client_sa.sin_addr, text, sizeof text);
    return text;
}

}  // namespace quib
