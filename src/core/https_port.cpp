/*
 * Opens the configured HTTPS port and puts its socket on the listen list with run_https_client as
 * the handler. Port and bind address are copied under config_lock, so that loading the identity
 * and resolving the name run after its release. A repeated call loads the identity again but keeps
 * a socket already listed for that port.
 */
#include "core/https_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "config/current.h"
#include "core/net_address.h"
#include "http/https_client.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/log.h"
#include "tls/server.h"
#include "util/raii.h"

namespace quib {
namespace {

constexpr int kBacklog = 1024;

bool already_listening(uint16_t port) {
    for (listen_so_list *e = listen_so_list_head; e; e = e->next)
        if (e->handler == run_https_client && e->port == port) return true;
    return false;
}

}  // namespace

bool open_https_port(std::string &why) {
    uint16_t port;
    std::string bind_to;
    {
        ReadGuard config(config_lock);
        port = quib::cfg().https_port;
        if (quib::cfg().bind_addr) bind_to = quib::cfg().bind_addr;
    }
    // Port 0 means off and counts as success, before any certificate is needed.
    if (port == 0) return true;
    if (!tls::load_server_identity(why)) return false;
    if (already_listening(port)) return true;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bind_to.empty() && !resolve_address(bind_to.c_str(), sa)) sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // Family and port are set after resolve_address(), which gets the whole structure and may
    // overwrite them.
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    Fd so(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (so.valid()) setsockopt(so.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!so.valid() || ::bind(so.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(so.get(), kBacklog) != 0) {
        why = "https_port " + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    if (add_socket_to_listen_list(so.get(), port, &sa.sin_addr, 0, run_https_client) != 0) {
        why = "https_port: no memory";
        return false;
    }
    // The listed socket must outlive this function, so Fd gives it up here; on the failure returns
    // above Fd still closes it.
    so.release();
    my_xlog(LOG_NOTICE | LOG_INFO | LOG_DBG, "run(): https_listen on port %d\n", port);
    return true;
}

}  // namespace quib
