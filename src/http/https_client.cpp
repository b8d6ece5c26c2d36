/*
 * Runs the TLS handshake on an accepted connection, then passes the same record to run_client with
 * its socket replaced by the descriptor accept_tls returned, so the session needs no TLS handling
 * of its own.
 */
#include "http/https_client.h"

#include <arpa/inet.h>

#include <string>

#include "quib/log.h"
#include "tls/server.h"
#include "util/raii.h"

namespace quib {

void run_https_client(accept_record *rec) {
    if (!rec) return;
    Fd so(rec->client_so);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &rec->client_sa.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(rec->client_sa.sin_port));
    std::string why;
    const int plain = tls::accept_tls(std::move(so), peer, why);
    if (plain < 0) {
        my_xlog(LOG_NOTICE | LOG_DBG, "https_port: %s\n", why.c_str());
        // After a failed handshake run_client is never reached, so the record is freed here.
        xfree(rec);
        return;
    }
    rec->client_so = plain;
    run_client(rec);
}

}  // namespace quib
