// The configuration settings the resolver reads.  They are defined by the
// configuration reader; this header only names them for the resolver.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

extern "C" {
extern pthread_rwlock_t config_lock;
// Name servers in configuration order (port 53) and how many are set.
extern struct sockaddr_in ns_sa[5];
extern int ns_configured;
}

namespace quib::dns {

// The `bind` and `connect_from` settings as text, or nullptr when unset.
// Read while the caller holds config_lock.
const char *bind_setting();
const char *connect_from_setting();

}  // namespace quib::dns
