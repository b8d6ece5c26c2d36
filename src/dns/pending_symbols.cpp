// Weak stand-ins for the settings that the configuration reader defines.  Its
// strong definitions win at link time; this file goes away once they are
// merged.
#include "dns/settings_view.h"

extern "C" {
__attribute__((weak)) pthread_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
__attribute__((weak)) struct sockaddr_in ns_sa[MAX_NAMESERVERS];
__attribute__((weak)) int ns_configured;
__attribute__((weak)) char connect_from[CONFIG_HOST_LEN];
__attribute__((weak)) char *bind_addr;
}
