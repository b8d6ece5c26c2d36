// The rows' bucket indexes (see row_index.h).
#include "cache/row_index.h"

#include <cstdlib>
#include <cstring>

#include "quib/util.h"

namespace {

struct RowIndex {
    mem_obj **buckets = nullptr;
    uint32_t mask = 0;      // buckets - 1; the count is a power of two
    uint32_t count = 0;     // objects indexed
};

RowIndex indexes[URL_TABLE_ROWS];

constexpr uint32_t kFirstBuckets = 8;
// Objects per bucket, on average, before the buckets double.
constexpr uint32_t kLoad = 2;

RowIndex *index_of(const url_row *row) {
    if (row < url_table || row >= url_table + URL_TABLE_ROWS) return nullptr;
    return &indexes[row - url_table];
}

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t mix_text(uint64_t h, const char *s, bool fold_case) {
    if (s) {
        for (auto *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
            unsigned char c = *p;
            if (fold_case && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c | 0x20);
            h = (h ^ c) * kFnvPrime;
        }
    }
    // A separator no text holds, so "ab"+"c" and "a"+"bc" differ.
    return (h ^ 0x100) * kFnvPrime;
}

// The bucket bits come from the low end: the finaliser spreads every input
// bit over them.
uint64_t finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Doubles the buckets.  Old bucket i splits into new buckets i and i + old
// size; each keeps the order the old chain had.  On allocation failure the
// index stays as it is, only with longer chains.
void grow(RowIndex &ix) {
    const uint32_t old_size = ix.mask + 1;
    const uint32_t size = old_size * 2;
    auto **fresh = static_cast<mem_obj **>(std::calloc(size, sizeof(mem_obj *)));
    if (!fresh) return;
    for (uint32_t i = 0; i < old_size; ++i) {
        mem_obj **tail[2] = {&fresh[i], &fresh[i + old_size]};
        for (mem_obj *obj = ix.buckets[i], *next; obj; obj = next) {
            next = obj->bucket_next;
            obj->bucket_next = nullptr;
            mem_obj **&t = tail[(obj->url_key & (size - 1)) == i ? 0 : 1];
            *t = obj;
            t = &obj->bucket_next;
        }
    }
    std::free(ix.buckets);
    ix.buckets = fresh;
    ix.mask = size - 1;
}

}  // namespace

namespace quib {

uint64_t url_key(const url *u) {
    uint64_t h = kFnvBasis;
    h = mix_text(h, u->proto, true);
    h = mix_text(h, u->host, true);
    h = mix_text(h, u->path, false);
    h = (h ^ u->port) * kFnvPrime;
    return finish(h);
}

void index_insert(url_row *row, mem_obj *obj) {
    RowIndex *ix = index_of(row);
    if (!ix) return;
    if (!ix->buckets) {
        ix->buckets = static_cast<mem_obj **>(std::calloc(kFirstBuckets, sizeof(mem_obj *)));
        if (!ix->buckets) return;
        ix->mask = kFirstBuckets - 1;
    } else if (ix->count >= kLoad * (ix->mask + 1)) {
        grow(*ix);
    }
    mem_obj *&head = ix->buckets[obj->url_key & ix->mask];
    obj->bucket_next = head;
    head = obj;
    ++ix->count;
}

void index_remove(url_row *row, mem_obj *obj) {
    RowIndex *ix = index_of(row);
    if (!ix || !ix->buckets) return;
    for (mem_obj **p = &ix->buckets[obj->url_key & ix->mask]; *p; p = &(*p)->bucket_next) {
        if (*p != obj) continue;
        *p = obj->bucket_next;
        obj->bucket_next = nullptr;
        --ix->count;
        return;
    }
}

mem_obj *index_first(url_row *row, uint64_t key) {
    RowIndex *ix = index_of(row);
    if (!ix || !ix->buckets) return nullptr;
    return ix->buckets[key & ix->mask];
}

uint32_t index_buckets(const url_row *row) {
    const RowIndex *ix = index_of(row);
    return ix && ix->buckets ? ix->mask + 1 : 0;
}

}  // namespace quib
