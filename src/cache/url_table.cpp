// The URL table: 1024 rows of memory objects, each row with its own lock and
// the memory charged to its objects.  Lookups go through each row's bucket
// index (row_index.h), which grows with the row, so they stay short however
// many objects the table holds.
#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quib/cache.h"
#include "quib/log.h"
#include "util/raii.h"
#include "cache/reclaim.h"
#include "util/hot_mutex.h"

extern "C" {
url_row url_table[URL_TABLE_ROWS];
int     obj_number = 0;
}

namespace {

// Rows get their mutexes when the library is loaded, before any thread can
// look anything up.
struct RowInit {
    RowInit() {
        for (url_row &row : url_table) {
            row.first = nullptr;
            row.size = 0;
            quib::init_hot_mutex(&row.lock);
            pthread_mutex_init(&row.size_lock, nullptr);
            quib::name_lock(&row.lock, quib::LockRank::url_row);
            quib::name_lock(&row.size_lock, quib::LockRank::url_row_size);
        }
    }
} row_init;

// Sum of products of each of the last characters with its predecessor; at
// most 35 characters count.  Hosts are compared ignoring case, so they are
// hashed in lower case: hosts that differ only in case share a row.
uint16_t partial_hash(const char *s, bool fold_case) {
    if (!s) return 0;
    const int n = static_cast<int>(std::strlen(s));
    uint16_t sum = 0;
    const int stop = n - 35 > 1 ? n - 35 : 1;
    for (int i = n - 1; i >= stop; --i) {
        auto c = static_cast<unsigned char>(s[i]);
        auto p = static_cast<unsigned char>(s[i - 1]);
        if (fold_case) {
            c = static_cast<unsigned char>(std::tolower(c));
            p = static_cast<unsigned char>(std::tolower(p));
        }
        sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(c * p));
    }
    return sum;
}

}  // namespace

extern "C" int url_hash(const url *u) {
    if (!u) return 0;
    const auto sum = static_cast<uint16_t>(partial_hash(u->host, true) + partial_hash(u->path, false));
    return sum % URL_TABLE_ROWS;
}

extern "C" void increase_hash_size(url_row *row, int size) {
    if (!row) {
        my_xlog(LOG_SEVERE, "increase_hash_size(): hash == NULL in increase_hash_size\n");
        return;
    }
    if (size < 0) {
        my_xlog(LOG_SEVERE, "increase_hash_size(): size<=0 in increase_hash_size\n");
        flush_log_file(&debug_log);
        exit(1);
    }
    int now;
    {
        quib::MutexGuard guard(row->size_lock);
        if (!guard.locked()) {
            my_xlog(LOG_SEVERE, "increase_hash_size(): Can't lock hash entry for increase size\n");
            return;
        }
        // Summed in a wider type so that an overflow shows as a negative
        // total instead of being undefined.
        const long long sum = static_cast<long long>(row->size) + size;
        row->size = sum > INT32_MAX ? -1 : static_cast<int>(sum);
        now = row->size;
    }
    if (now < 0) {
        my_xlog(LOG_SEVERE, "increase_hash_size(): increase: hash_size has negative value: %d!\n", now);
        flush_log_file(&debug_log);
        exit(1);
    }
    memory_charged(size);
}

extern "C" void decrease_hash_size(url_row *row, int size) {
    if (!row) {
        my_xlog(LOG_SEVERE, "decrease_hash_size(): hash == NULL in decrease_hash_size\n");
        return;
    }
    if (size < 0) {
        my_xlog(LOG_SEVERE, "decrease_hash_size(): size<0 in decrease_hash_size\n");
        flush_log_file(&debug_log);
        exit(1);
    }
    int now;
    {
        quib::MutexGuard guard(row->size_lock);
        if (!guard.locked()) {
            my_xlog(LOG_SEVERE, "decrease_hash_size(): Can't lock hash entry for decrease size\n");
            return;
        }
        row->size -= size;
        now = row->size;
    }
    memory_charged(-static_cast<int64_t>(size));
    if (now < 0) {
        my_xlog(LOG_SEVERE, "decrease_hash_size(): decrease: hash_size has negative value: %d!\n", now);
        flush_log_file(&debug_log);
        exit(1);
    }
}
