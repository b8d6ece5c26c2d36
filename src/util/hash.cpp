// Hash table shared between threads: every row has its own lock and every
// entry a reference count, so that deletion never frees what another thread
// still holds.
#include <cerrno>
#include <cstring>

#include "quib/util.h"
#include "util/check.h"
#include "util/hot_mutex.h"
#include "util/raii.h"
#include "util/xstrdup.h"
#include "util/atomic_field.h"

using quib::MutexGuard;

namespace {

// Read without the table's lock: every lookup passes here, and a table
// lock taken by each of them would make the rows' own locks pointless.
// The destroyer clears the mark under the lock before it waits for holders.
bool table_valid(hash *h) {
    QUIB_REQUIRE(h != nullptr, "hash != NULL");
    return quib::load_acquire(h->valid) == HASH_VALID;
}

hash_row *row_of(hash *h, const void *key) {
    QUIB_REQUIRE(h->table != nullptr, "hash->table != NULL");
    uint32_t index;
    if (h->key_type == HASH_KEY_STRING) {
        const char *str = static_cast<const char *>(key);
        QUIB_REQUIRE(str != nullptr, "str != NULL");
        index = hash_string(str) % h->rows;
    } else {
        index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) % h->rows;
    }
    QUIB_REQUIRE(index < h->rows, "index < hash->rows");
    return &h->table[index];
}

bool key_equal(const hash *h, const hash_entry *e, const void *key) {
    if (h->key_type == HASH_KEY_STRING)
        return std::strcmp(e->key.str_key, static_cast<const char *>(key)) == 0;
    return e->key.int_key == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

// Row lock held.
void unlink_entry(hash_row *row, hash_entry *e) REQUIRES(row->lock) {
    if (e->prev) e->prev->next = e->next;
    else row->first = e->next;
    if (e->next) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
    row->counter--;
}

void free_entry(const hash *h, hash_entry *e) {
    if (h->key_type == HASH_KEY_STRING) xfree(e->key.str_key);
    pthread_cond_destroy(&e->cv);
    xfree(e);
}

// Row lock held (through g); returns once at most the caller's own reference
// is left.
void wait_for_holders(hash_entry *e, MutexGuard &g) {
    while (e->ref_count > 1) pthread_cond_wait(&e->cv, g.native());
}

}  // namespace

extern "C" uint32_t hash_string(const char *s) {
    QUIB_REQUIRE(s != nullptr, "str != NULL");
    uint32_t h = 0;
    for (; *s; ++s) h = h * 8 + static_cast<unsigned char>(*s);
    return h;
}

// Nobody else reaches the table before it is returned.
extern "C" hash *hash_create(unsigned rows, int key_type) NO_THREAD_SAFETY_ANALYSIS {
    QUIB_REQUIRE(rows > 0, "rows > 0");
    if (key_type != HASH_KEY_INT && key_type != HASH_KEY_STRING) return nullptr;
    if (rows > INT_MAX / sizeof(hash_row)) return nullptr;
    auto *h = static_cast<hash *>(xmalloc(sizeof(hash), "hash_create(): 1"));
    if (!h) return nullptr;
    h->table = static_cast<hash_row *>(
        xmalloc(static_cast<int>(rows * sizeof(hash_row)), "hash_create(): 2"));
    if (!h->table) {
        xfree(h);
        return nullptr;
    }
    pthread_mutex_init(&h->lock, nullptr);
    quib::name_lock(&h->lock, quib::LockRank::hash);
    // Rows are held for a few instructions: a busy one is worth a spin.
    for (unsigned i = 0; i < rows; ++i) {
        quib::init_hot_mutex(&h->table[i].lock);
        quib::name_lock(&h->table[i].lock, quib::LockRank::hash_row);
        h->table[i].first = nullptr;
        h->table[i].counter = 0;
    }
    h->rows = rows;
    h->key_type = key_type;
    quib::store_release(h->valid, HASH_VALID);
    return h;
}

extern "C" int hash_put(hash *h, const void *key, void *data, hash_entry **he) {
    QUIB_REQUIRE(he != nullptr, "he_res != NULL");
    if (!table_valid(h)) return EINVAL;
    hash_row *row = row_of(h, key);

    auto *e = static_cast<hash_entry *>(xmalloc(sizeof(hash_entry), "hash_put(): 1"));
    if (!e) return ENOMEM;
    std::memset(e, 0, sizeof(*e));
    if (h->key_type == HASH_KEY_STRING) {
        e->key.str_key = quib::xstrdup(static_cast<const char *>(key), "hash_put(): 2");
        if (!e->key.str_key) {
            xfree(e);
            return ENOMEM;
        }
    } else {
        e->key.int_key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    }
    if (int rc = pthread_cond_init(&e->cv, nullptr)) {
        if (h->key_type == HASH_KEY_STRING) xfree(e->key.str_key);
        xfree(e);
        return rc;
    }
    e->data = data;
    e->ref_count = 1;
    e->row_back_ptr = row;

    MutexGuard g(row->lock);
    // Deleted entries still count: their key is taken until they are gone.
    for (hash_entry *p = row->first; p; p = p->next) {
        if (key_equal(h, p, key)) {
            g.unlock();
            free_entry(h, e);
            return EEXIST;
        }
    }
    e->next = row->first;
    if (row->first) row->first->prev = e;
    row->first = e;
    row->counter++;
    *he = e;
    return 0;
}

extern "C" int hash_get(hash *h, const void *key, hash_entry **he) {
    QUIB_REQUIRE(he != nullptr, "he_res != NULL");
    if (!table_valid(h)) return EINVAL;
    hash_row *row = row_of(h, key);
    MutexGuard g(row->lock);
    for (hash_entry *p = row->first; p; p = p->next) {
        if (!(p->flags & HASH_ENTRY_DELETED) && key_equal(h, p, key)) {
            p->ref_count++;
            *he = p;
            return 0;
        }
    }
    return 1;
}

// Works on a table being destroyed too: the destroyer waits for exactly
// these releases.
extern "C" int hash_release(hash *h, hash_entry *he) {
    QUIB_REQUIRE(h != nullptr, "hash != NULL");
    QUIB_REQUIRE(he != nullptr, "he != NULL");
    QUIB_REQUIRE(he->row_back_ptr != nullptr, "he->row_back_ptr != NULL");
    MutexGuard g(he->row_back_ptr->lock);
    QUIB_REQUIRE(he->ref_count > 0, "he->ref_count > 0");
    he->ref_count--;
    // Both a deleter and the destroyer may be waiting on this entry.
    pthread_cond_broadcast(&he->cv);
    return 0;
}

extern "C" int hash_delete(hash *h, hash_entry *he, void (*free_data)(void *)) {
    QUIB_REQUIRE(he != nullptr, "he != NULL");
    if (!table_valid(h)) return EINVAL;
    QUIB_REQUIRE(he->row_back_ptr != nullptr, "he->row_back_ptr != NULL");
    hash_row *row = he->row_back_ptr;
    {
        MutexGuard g(row->lock);
        if (he->flags & HASH_ENTRY_DELETED) return EBUSY;
        he->flags |= HASH_ENTRY_DELETED;
        wait_for_holders(he, g);
        unlink_entry(row, he);
    }
    if (free_data && he->data) free_data(he->data);
    free_entry(h, he);
    return 0;
}

extern "C" int hash_operate(hash *h, int (*f)(hash_entry *)) {
    QUIB_REQUIRE(f != nullptr, "f != NULL");
    if (!table_valid(h)) return EINVAL;
    QUIB_REQUIRE(h->table != nullptr, "hash->table != NULL");
    for (uint32_t i = 0; i < h->rows; ++i) {
        hash_row *row = &h->table[i];
        MutexGuard g(row->lock);
        for (hash_entry *e = row->first, *next; e; e = next) {
            next = e->next;
            if (e->flags & HASH_ENTRY_DELETED) continue;
            const int stop = f(e);
            if (e->flags & HASH_ENTRY_DELETED) {
                if (e->ref_count > 0) {
                    // Someone still uses it: refuse the deletion so that the
                    // entry stays visible and a later walk can retry.
                    e->flags &= ~HASH_ENTRY_DELETED;
                    return EBUSY;
                }
                unlink_entry(row, e);
                free_entry(h, e);
            }
            if (stop) return 0;
        }
    }
    return 0;
}

extern "C" int hash_destroy(hash *h, void (*free_data)(void *)) {
    QUIB_REQUIRE(h != nullptr, "hash != NULL");
    {
        MutexGuard g(h->lock);
        if (h->valid != HASH_VALID) return EINVAL;
        quib::store_release(h->valid, 0u);
    }
    QUIB_REQUIRE(h->table != nullptr, "hash->table != NULL");
    for (uint32_t i = 0; i < h->rows; ++i) {
        hash_row *row = &h->table[i];
        {
            MutexGuard g(row->lock);
            for (hash_entry *e = row->first, *next; e; e = next) {
                next = e->next;
                if (e->flags & HASH_ENTRY_DELETED) continue;  // its deleter frees it
                wait_for_holders(e, g);
                next = e->next;  // the row may have changed while waiting
                if (free_data && e->data) free_data(e->data);
                unlink_entry(row, e);
                free_entry(h, e);
            }
            QUIB_REQUIRE(row->counter == 0, "row->counter == 0");
        }
        pthread_mutex_destroy(&row->lock);
        quib::forget_lock(&row->lock);
    }
    xfree(h->table);
    pthread_mutex_destroy(&h->lock);
    quib::forget_lock(&h->lock);
    xfree(h);
    return 0;
}
