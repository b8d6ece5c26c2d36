/*
 * Builds the ready line from the sockets themselves, not from the configuration, so it shows the
 * address and port really bound. The line goes to standard output and the log first, and
 * notify_ready comes last, so a waiting parent is released only after the line is out.
 */
#include "core/ready_message.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

#include "core/detach.h"
#include "util/install_paths.h"
#include "quib/log.h"

namespace quib {

std::string socket_address_text(int so) {
    if (so < 0) return {};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(so, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return {};
    char host[NI_MAXHOST], port[NI_MAXSERV];
    // The numeric flags keep this from asking the resolver or the services table, so the start
    // isn't held up by a name lookup.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    // An IPv6 address has colons of its own; the brackets set the port apart, as in [::]:3128.
    if (ss.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
    return std::string(host) + ":" + port;
}

void announce_ready(int http_so, int icp_so) {
    std::string where;
    // Adds nothing for a socket that is closed or can't be read. The separator depends on what is
    // already there, so ICP alone still starts with a space and no comma.
    auto add = [&where](const char *what, int so) {
        const std::string text = socket_address_text(so);
        if (text.empty()) return;
        where += where.empty() ? " " : ", ";
        where += what;
        where += " on ";
        where += text;
    };
    add("HTTP", http_so);
    add("ICP", icp_so);
    if (where.empty()) where = " no port";
    const std::string line = std::string("quib ") + kVersion + " ready:" + where + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "main(): %s", line.c_str());
    notify_ready();
}

}  // namespace quib
