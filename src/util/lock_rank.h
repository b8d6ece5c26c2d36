// The order in which the core's locks nest.  Every kind of lock has a rank;
// a thread that holds a lock may take only locks of a higher rank, so no
// two threads can each hold what the other waits for.  Debug builds
// (QUIB_LOCK_RANKS) check it: each thread keeps the ranks it holds, and
// taking a lock whose rank is not above every held one aborts with the names
// of both.  Release builds compile every call here to nothing.
//
// A lock gets its rank where it is made: name_lock() for a lock inside a
// plain record (a memory object, a URL-table row, a storage), LockName for a
// static one, the constructor of quib::Mutex.  The guards (util/raii.h) look
// the rank up; a guard may also say it outright for a lock taken in a
// second role (a child object's lock under its parent's decision lock).
// Locks without a rank are not checked.  src/LOCKING.md says what each
// guards and who takes it.
#pragma once

#include <cstdint>

namespace quib {

// Outermost first.  Keep src/LOCKING.md in step.
enum class LockRank : uint8_t {
    unranked = 0,
    config,          // config_lock (read-write)
    storage_check,   // storage_check_lock: a storage check in progress
    storage_index,   // db_lock (read-write): the storage index
    storage,         // storage_st::lock (read-write), one per storage
    storage_writers, // the storages' block writers (storage_blocks.cpp)
    flush,           // reclaim's flush_lock: one memory pass at a time
    url_row,         // url_row::lock
    obj,             // mem_obj::lock: refs, readers, writers
    obj_decision,    // mem_obj::decision_lock: a revalidation's outcome
    obj_child,       // mem_obj::lock of a parent's child, under the decision
    obj_state,       // mem_obj::state_lock: state and size
    url_row_size,    // url_row::size_lock
    rq_row,          // rq_hash_row::lock: a row's requests and their texts
    pins,            // the pinned blocks (pinned_blocks.cpp)
    group,           // group::group_mutex: bandwidth counters
    group_table,     // the group counters' table (acl/group_counters.cpp)
    mod_list,        // a group's module list (l_mod_call_list): its references
    shared_list,     // shared_string_list::lock: its reference count
    client_row,      // a per-address counters row (log/client_address.cpp)
    client_entry,    // one address's counters
    dns_cache,       // the DNS cache
    aaaa_cache,      // the AAAA cache
    dns_policy,      // the resolver's address-family policy
    dns_lookup,      // the shared lookups in flight
    bind_resolve,    // the bind rules' resolved addresses
    request_rate,    // the request-rate window
    icp_query,       // one ICP query's answers
    icp_address,     // the ICP neighbours' addresses
    icp_reqnum,      // the ICP request numbers' generator
    upstream_pool,   // the idle upstream connections
    idle_slots,      // the idle waiter's slots
    send_writer,     // one send writer's queue
    pass_marks,      // the hit-for-pass marks
    tls_forget,      // an intercepted connection's end, to forget its name
    intercepted,     // the intercepted names
    tls_server,      // the HTTPS port's contexts
    tls_mint,        // the made certificates
    tls_client,      // the client TLS sessions
    tls_client_ctx,  // the client TLS context
    workq,           // workq::mutex
    rotator,         // the log rotator's wake-up
    reclaim_wake,    // the reclamation threads' wake-ups
    cleaner_wake,    // the disk cleaner's wake-up
    config_in_force, // the published configuration
    config_refusals, // the configuration refusals
    stat,            // quib_stat.lock
    clients,         // clients_lock
    hash,            // hash::lock
    hash_row,        // hash_row::lock
    list,            // list::lock
    log_file,        // log_file::lock: my_xlog may be called with any lock held
    dataq,           // dataq::lock: a log file's queue of full buffers
    count_
};

// The rank's name, as src/LOCKING.md writes it.
const char *lock_rank_name(LockRank rank);

#ifdef QUIB_LOCK_RANKS
inline constexpr bool lock_ranks_checked = true;
// Gives `lock` its rank, until forget_lock() (call it before the lock's
// memory goes).
void name_lock(const void *lock, LockRank rank);
void forget_lock(const void *lock);
// Called before a lock is taken (blocking: the order is checked, and the
// process aborts when it is broken) or after a try lock took it (`blocking`
// false: nothing is checked, the lock only counts as held).  `rank`
// unranked: the rank named for the lock.  `shared`: a read lock.
void rank_taking(const void *lock, LockRank rank, bool shared, bool blocking);
void rank_released(const void *lock);
#else
inline constexpr bool lock_ranks_checked = false;
inline void name_lock(const void *, LockRank) {}
inline void forget_lock(const void *) {}
inline void rank_taking(const void *, LockRank, bool, bool) {}
inline void rank_released(const void *) {}
#endif

// Names a static lock as the program starts: `const LockName n(&lock, rank);`
struct LockName {
    LockName(const void *lock, LockRank rank) { name_lock(lock, rank); }
};

}  // namespace quib
