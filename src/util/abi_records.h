// The plug-in ABI's records that the core hands between threads: memory
// objects, requests, storages and accepted connections.  Their layout is
// the ABI's, so each keeps its word in a field that fills what was padding
// (`core_magic`; core/abi_layout.cpp holds the offsets): no other field
// moved and the records did not grow.
#pragma once

#include "quib/cache.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/request.h"
#include "util/record_check.h"

namespace quib {

#define QUIB_ABI_RECORD(T, MAGIC)                                            \
    template <> struct RecordType<T> {                                       \
        static constexpr const char *name = #T;                              \
        static constexpr uint32_t magic = MAGIC;                             \
        static const uint32_t *word(const T *p) { return &p->core_magic; }   \
    }

QUIB_ABI_RECORD(mem_obj, kMemObjMagic);
QUIB_ABI_RECORD(request, kRequestMagic);
QUIB_ABI_RECORD(storage_st, kStorageMagic);
QUIB_ABI_RECORD(accept_record, kAcceptMagic);

#undef QUIB_ABI_RECORD

}  // namespace quib
