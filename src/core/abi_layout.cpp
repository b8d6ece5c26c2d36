// The plug-in ABI grew IPv6 fields behind the IPv4 ones: plug-ins built
// against the older headers keep reading the same offsets (x86-64 values).
#include <cstddef>

#include "quib/cache.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/request.h"

#if defined(__x86_64__)
static_assert(offsetof(request, url) == 64);
static_assert(offsetof(request, conn_from_sa) == 372);
static_assert(offsetof(request, dst_sa) == 448);
static_assert(offsetof(request, client_sa6) == 464, "IPv6 fields come after every older field");
static_assert(offsetof(request, dst_sa6) == 492);
static_assert(offsetof(accept_record, client_sa) == 24);
static_assert(offsetof(accept_record, client_sa6) == 40, "IPv6 fields come after every older field");
#endif
static_assert(offsetof(request, client_sa6) >= offsetof(request, dst_sa) + sizeof(sockaddr_in));

// The core's record words fill padding: the fields around them kept their
// offsets and the records their sizes.
#if defined(__x86_64__)
static_assert(offsetof(mem_obj, core_magic) == 444 && offsetof(mem_obj, headers) == 448 && sizeof(mem_obj) == 528);
static_assert(offsetof(request, core_magic) == 140 && offsetof(request, if_modified_since) == 144 &&
              sizeof(request) == 544);
static_assert(offsetof(storage_st, core_magic) == 28 && offsetof(storage_st, lock) == 32 && sizeof(storage_st) == 144);
static_assert(offsetof(accept_record, core_magic) == 68 && sizeof(accept_record) == 72);
#endif
