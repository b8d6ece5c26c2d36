// Settings the memory cache reads, with their defaults, for as long as the
// configuration code does not define them.  Weak, so the configuration's
// own definitions take their place.
#include <pthread.h>

extern "C" {
__attribute__((weak)) pthread_rwlock_t config_lock = PTHREAD_RWLOCK_INITIALIZER;
__attribute__((weak)) int negative_cache = 0;
__attribute__((weak)) int dont_cache_without_last_modified = 0;
__attribute__((weak)) int maxresident = 1048576;
__attribute__((weak)) int minresident = 0;
}
