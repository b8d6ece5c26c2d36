// parse_myports: the extra proxy ports a module asks for.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "modules/hooks.h"
#include "quib/config.h"
#include "quib/dns.h"
#include "quib/log.h"
#include "util/raii.h"
#include "util/text.h"

namespace {

// Longest part of a word that is kept; parse_ports cuts the rest off.
constexpr size_t kMaxWord = 63;
constexpr int kBacklog = 8196;


// A port number 0..65535 written in full, or -1.
int parse_port(std::string_view text) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes no sign or leading space for an unsigned value. "80x" fails because ptr
    // stops before the end, "70000" fails the range test, and a number too big for unsigned sets
    // ec.
    if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return -1;
    return static_cast<int>(value);
}

// The module socket registered earlier (possibly kept across a
// reconfiguration) for this port on any address or on addr.
listen_so_list *registered_socket(uint16_t port, in_addr addr) {
    // A socket on any address already covers addr, so it matches too. The reverse doesn't hold: a
    // request for any address isn't met by a socket bound to a single one.
    for (listen_so_list *e = listen_so_list_head; e; e = e->next)
        if (e->port == port && (e->addr.s_addr == INADDR_ANY || e->addr.s_addr == addr.s_addr))
            return e;
    return nullptr;
}

// A new listening socket on addr:port, registered as a proxy port; -1 when
// it cannot be bound.
int open_listener(in_addr addr, uint16_t port) {
    quib::Fd so(socket(AF_INET, SOCK_STREAM, 0));
    if (!so.valid()) return -1;
    const int one = 1;
    // Lets bind succeed while old connections on the port are still in TIME_WAIT, as after a
    // restart.
    setsockopt(so.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    if (bind(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        const int err = errno;
        char text[128];
        verb_printf("parse_myports(): bind: %s\n", STRERROR_R(err, text, sizeof text));
        // Restored for the %m below, since verb_printf may have changed it.
        errno = err;
        my_xlog(LOG_SEVERE, "parse_myports(): bind: %m\n");
        return -1;
    }
    in_addr a = addr;
    if (add_socket_to_listen_list(so.get(), port, &a, 0, nullptr) != 0) return -1;
    listen(so.get(), kBacklog);
    // The descriptor is handed out only here, after both bind and registration have succeeded.
    return so.release();
}

// The words of text, each given an entry as parse_myports says.
int parse_ports(char *text, port_entry *ports, int max) {
    std::string_view rest(text);
    int filled = 0;
    // max limits the entries filled, not the words read, so a rejected word uses no slot.
    while (!rest.empty() && filled < max) {
        size_t start = 0;
        while (start < rest.size() && quib::is_line_space(rest[start])) ++start;
        rest.remove_prefix(start);
        if (rest.empty()) break;
        size_t len = 0;
        while (len < rest.size() && !quib::is_line_space(rest[len])) ++len;
        const std::string word(rest.substr(0, std::min(len, kMaxWord)));
        // Drops the full word, not just the part kept, so that the tail of a long word isn't read
        // as another port.
        rest.remove_prefix(len);

        in_addr addr{};
        addr.s_addr = INADDR_ANY;
        std::string_view port_text(word);
        // The first colon splits: "name:8080" gives host "name" and port "8080", while "a:b:80"
        // leaves "b:80", which parse_port rejects. Without a colon the address stays INADDR_ANY.
        if (const size_t colon = word.find(':'); colon != std::string::npos) {
            const std::string host = word.substr(0, colon);
            sockaddr_in sa{};
            if (str_to_sa(host.c_str(), &sa) != 0) {
                my_xlog(LOG_SEVERE, "parse_myports(): Can't resolve `%s'.\n", host.c_str());
                continue;
            }
            addr = sa.sin_addr;
            port_text = std::string_view(word).substr(colon + 1);
        }
        const int number = parse_port(port_text);
        if (number < 0) {
            my_xlog(LOG_SEVERE, "parse_myports(): Wrong port `%s'.\n", word.c_str());
            continue;
        }
        const auto port = static_cast<uint16_t>(number);
        port_entry &entry = ports[filled];
        // The main proxy port gets an entry but no socket of its own, hence the -1.
        if (port == http_port) {
            entry = {port, {INADDR_ANY}, -1};
            ++filled;
            continue;
        }
        // Looked up before opening, because a second bind to a port already listened on would
        // fail.
        if (listen_so_list *kept = registered_socket(port, addr)) {
            entry = {port, {INADDR_ANY}, kept->so};
            ++filled;
            continue;
        }
        // Binding port 0 would make the system pick a port. The test follows the two lookups, so 0
        // still gets an entry if http_port is 0.
        if (port == 0) continue;
        const int so = open_listener(addr, port);
        if (so >= 0) {
            entry = {port, addr, so};
            ++filled;
        }
        std::printf("port = %d\n", port);
        std::fflush(stdout);
    }
    return filled;
}

}  // namespace

extern "C" int parse_myports(char *text, port_entry *ports, int max) {
    if (!text || !ports) return 0;
    try {
        return parse_ports(text, ports, max);
    } catch (...) {
        my_xlog(LOG_SEVERE, "parse_myports(): No memory.\n");
        return 0;
    }
}
