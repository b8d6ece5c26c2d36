#include "http/idle_waiter.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "quib/log.h"
#include "quib/util.h"
#include "http/taker_stalls.h"
#include "util/monotonic.h"
#include "util/raii.h"

namespace quib {

namespace {

// Deadlines are looked at this often.
constexpr int kTickMs = 200;
// While session threads take ready connections, the waiter checks this
// often that they still come back for more.
constexpr int kStandbyMs = 1;
constexpr int kEventsPerWait = 256;

// Records live in chunks that are never given back, so a thread holding a
// stale event can always look at the record it names.
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunks = 1024;

// A record's word: the generation of its latest park, and its state.  An
// event carries the record's index and the generation it was armed with,
// so an event left over from an earlier park (or an earlier connection in
// the same record) claims nothing.
enum : uint64_t { kFree = 0, kActive = 1, kArming = 2, kParked = 3 };
uint64_t make_word(uint32_t gen, uint64_t state) { return (static_cast<uint64_t>(gen) << 2) | state; }
uint32_t gen_of(uint64_t w) { return static_cast<uint32_t>(w >> 2); }
uint64_t state_of(uint64_t w) { return w & 3; }
bool waiting_state(uint64_t w) { return state_of(w) == kParked || state_of(w) == kArming; }

struct alignas(64) Slot {
    std::atomic<uint64_t> word{make_word(0, kFree)};
    std::atomic<long long> deadline_ms{0};
    IdleConnection *conn = nullptr;  // written by the owner before it parks
};

// A taker's seat: when the request it took began (microseconds), 0 while
// it waits or between requests, -1 for a free seat.
constexpr int kSeats = 512;
constexpr long long kFreeSeat = -1;
struct alignas(64) Seat {
    std::atomic<long long> busy_since_us{kFreeSeat};
    std::atomic<pid_t> tid{0};  // the taker's thread, for its run state
};
// A taker on one request for this long leaves ready connections behind it:
// the pool gets as many as there are such takers.  A hit of a few KB takes
// microseconds; a megabyte, or a miss waiting for its origin, much longer.
// Not shorter: on a process with few CPUs a taker is often that long on a
// request only because the scheduler let another thread run, and every
// connection handed to the pool then is one more runnable thread than there
// are CPUs, so requests wait whole scheduler periods (24 ms at the 99th
// percentile of 1 KB hits on two CPUs with 250 µs here, under 1 ms with 2 ms;
// megabyte hits as fast either way).
constexpr long long kStalledUs = 2000;

int default_takers() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(2, cores / 2);
}

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// How the idle set hands connections on: the main loop sets it before the
// set starts (and tests at any time); takers and the waiter thread read it.
struct Handoff {
    std::atomic<SessionQueue> session_queue{nullptr};
    std::atomic<SessionBacklog> session_backlog{nullptr};
    std::atomic<int> max_takers{default_takers()};
    std::atomic<int> cpus{affinity_cpus()};  // the process may use
};
Handoff handoff;

// The calling thread's seat among the takers, -1 when it has none.
thread_local int my_seat = -1;

}  // namespace

class IdleSet {
public:
    bool start() {
        ep_.reset(epoll_create1(EPOLL_CLOEXEC));
        wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!ep_.valid() || !wake_.valid()) {
            my_xlog(LOG_SEVERE, "idle waiter: epoll_create1()/eventfd(): %m\n");
            return false;
        }
        pthread_t tid;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int rc = pthread_create(&tid, &attr, &IdleSet::thread_main, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            errno = rc;
            my_xlog(LOG_SEVERE, "idle waiter: pthread_create(): %m\n");
            return false;
        }
        return true;
    }

    // The owner parks c.  The record says "arming" while the socket is
    // armed, so that neither the deadline sweep nor a reused descriptor
    // number can meet a half-parked connection; an event that comes before
    // the arming is done claims the connection all the same.
    bool park(IdleConnection *c, long idle_ms) {
        if (c->slot_ < 0 && (c->slot_ = allocate_slot()) < 0) return false;
        Slot &s = slot(static_cast<uint32_t>(c->slot_));
        const uint32_t gen = gen_of(s.word.load(std::memory_order_relaxed)) + 1;
        // Everything a claimant reads of c is written before the arming
        // word: from then on c may be another thread's.
        const bool was_registered = c->registered_;
        c->registered_ = true;
        s.conn = c;
        s.deadline_ms.store(quib::now_ms() + idle_ms, std::memory_order_relaxed);
        s.word.store(make_word(gen, kArming), std::memory_order_release);

        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = (static_cast<uint64_t>(c->slot_) << 32) | gen;
        int rc = epoll_ctl(ep_.get(), was_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->socket(), &ev);
        if (rc != 0 && was_registered && errno == ENOENT) rc = epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c->socket(), &ev);
        if (rc != 0) {
            // No event was armed for this generation: c is still the caller's.
            my_xlog(LOG_SEVERE, "idle waiter: epoll_ctl(): %m\n");
            c->registered_ = false;
            s.word.store(make_word(gen, kActive), std::memory_order_release);
            return false;
        }
        uint64_t arming = make_word(gen, kArming);
        // Failing means a taker already claimed it: it is theirs.
        s.word.compare_exchange_strong(arming, make_word(gen, kParked), std::memory_order_acq_rel);
        return true;
    }

    // The owner gives c's record back.  With its socket still open the
    // socket leaves the set first, so the number can be reused at once.
    void leave(IdleConnection *c, bool socket_open) {
        if (c->registered_ && socket_open) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c->socket(), nullptr);
        c->registered_ = false;
        if (c->slot_ < 0) return;
        Slot &s = slot(static_cast<uint32_t>(c->slot_));
        uint64_t w = s.word.load(std::memory_order_acquire);
        // A connection destroyed while parked (never by the server, which
        // only destroys its own) is taken back from the set first.
        while (!s.word.compare_exchange_weak(w, make_word(gen_of(w) + 1, kFree), std::memory_order_acq_rel)) {
        }
        free_slot(c->slot_);
        c->slot_ = -1;
    }

    // The connection an event names, now the caller's; null when the event
    // is stale or another thread was first.
    IdleConnection *claim(uint64_t data) {
        const uint32_t index = static_cast<uint32_t>(data >> 32);
        const uint32_t gen = static_cast<uint32_t>(data);
        if (index >= used_.load(std::memory_order_acquire)) return nullptr;
        Slot &s = slot(index);
        uint64_t w = s.word.load(std::memory_order_acquire);
        while (gen_of(w) == gen && waiting_state(w)) {
            if (s.word.compare_exchange_weak(w, make_word(gen, kActive), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                // Parked by another thread, now the claimant's.
                QUIB_CHECK_RECORD(s.conn);
                return s.conn;
            }
        }
        return nullptr;
    }

    // A taker waits for its origin, or no longer.
    void at_origin(int step) { at_origin_.fetch_add(step, std::memory_order_relaxed); }

    // A seat for a new taker; -1 when every seat is taken.
    int join_takers() {
        for (int i = 0; i < kSeats; ++i) {
            long long free_seat = kFreeSeat;
            if (seats_[i].busy_since_us.compare_exchange_strong(free_seat, 0, std::memory_order_relaxed)) {
                seats_[i].tid.store(gettid(), std::memory_order_relaxed);
                my_seat = i;
                takers_.fetch_add(1, std::memory_order_relaxed);
                int used = seats_used_.load(std::memory_order_relaxed);
                while (used <= i && !seats_used_.compare_exchange_weak(used, i + 1, std::memory_order_relaxed)) {
                }
                return i;
            }
        }
        return -1;
    }

    void leave_takers(int seat) {
        seats_[seat].busy_since_us.store(kFreeSeat, std::memory_order_relaxed);
        my_seat = -1;
        // The last taker gone, the waiter must watch the set again now.
        if (takers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const uint64_t one = 1;
            if (write(wake_.get(), &one, sizeof one) < 0) {
            }  // the waiter looks again within kStandbyMs anyway
        }
    }

    // Gives seat up when the takers not waiting for an origin are more than
    // the CPUs: one more only takes turns with the others on them, and a
    // connection it claimed waits whenever it is preempted, so its thread
    // had better go back to the pool.  Never the last ones: they leave only
    // when no connection comes.
    bool leave_if_too_many(int seat) {
        const int most = std::max(handoff.max_takers.load(std::memory_order_relaxed),
                                  handoff.cpus.load(std::memory_order_relaxed));
        int n = takers_.load(std::memory_order_relaxed);
        do {
            if (n - at_origin_.load(std::memory_order_relaxed) <= most) return false;
        } while (!takers_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
        seats_[seat].busy_since_us.store(kFreeSeat, std::memory_order_relaxed);
        my_seat = -1;
        return true;
    }

    // seat becomes -1 when it was given up.
    IdleConnection *wait_ready(int &seat, int wait_ms) {
        std::atomic<long long> &busy_since = seats_[seat].busy_since_us;
        busy_since.store(0, std::memory_order_relaxed);
        if (leave_if_too_many(seat)) {
            seat = -1;
            return nullptr;
        }
        const long long until = quib::now_ms() + wait_ms;
        for (;;) {
            const long long left = until - quib::now_ms();
            if (left < 0) return nullptr;
            // Only so many wait at once; threads busy in a request (a miss
            // waiting for its origin, say) do not count.
            int w = waiting_.load(std::memory_order_relaxed);
            do {
                if (w >= handoff.max_takers.load(std::memory_order_relaxed)) return nullptr;
            } while (!waiting_.compare_exchange_weak(w, w + 1, std::memory_order_relaxed));
            epoll_event ev;
            const int n = epoll_wait(ep_.get(), &ev, 1, static_cast<int>(left));
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            if (n == 1) {
                if (IdleConnection *c = claim(ev.data.u64)) {
                    busy_since.store(quib::now_us(), std::memory_order_relaxed);
                    return c;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return nullptr;
        }
    }

    // Closes up to n parked connections, those nearest their deadline
    // first: of each kind, the ones idle longest.  What one of them holds
    // (a descriptor) is what the server ran out of.
    size_t shed(size_t n) {
        struct Candidate {
            long long deadline_ms;
            uint32_t index;
            uint64_t word;
        };
        std::vector<Candidate> parked_now;
        const uint32_t used = used_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < used; ++i) {
            Slot &s = slot(i);
            const uint64_t w = s.word.load(std::memory_order_acquire);
            if (state_of(w) == kParked) parked_now.push_back({s.deadline_ms.load(std::memory_order_relaxed), i, w});
        }
        n = std::min(n, parked_now.size());
        const auto by_deadline = [](const Candidate &a, const Candidate &b) { return a.deadline_ms < b.deadline_ms; };
        std::partial_sort(parked_now.begin(), parked_now.begin() + static_cast<std::ptrdiff_t>(n), parked_now.end(),
                          by_deadline);
        size_t closed = 0;
        for (size_t k = 0; k < n; ++k) {
            Slot &s = slot(parked_now[k].index);
            uint64_t w = parked_now[k].word;
            // Failing means it became ready (or was parked again) meanwhile.
            if (s.word.compare_exchange_strong(w, make_word(gen_of(w), kActive), std::memory_order_acq_rel)) {
                QUIB_CHECK_RECORD(s.conn);
                s.conn->shed();
                ++closed;
            }
        }
        return closed;
    }

    size_t parked() {
        size_t n = 0;
        const uint32_t used = used_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < used; ++i)
            if (waiting_state(slot(i).word.load(std::memory_order_relaxed))) ++n;
        return n;
    }

private:
    static void *thread_main(void *self) {
        static_cast<IdleSet *>(self)->loop();
        return nullptr;
    }

    Slot &slot(uint32_t index) {
        return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
    }

    int32_t allocate_slot() {
        quib::MutexGuard g(slots_lock_);
        if (!free_.empty()) {
            const int32_t i = free_.back();
            free_.pop_back();
            return i;
        }
        const uint32_t i = used_.load(std::memory_order_relaxed);
        if (i >= kChunks * kChunkSlots) return -1;
        if (!chunks_[i >> kChunkBits].load(std::memory_order_relaxed)) {
            auto *chunk = new (std::nothrow) Slot[kChunkSlots];
            if (!chunk) return -1;
            chunks_[i >> kChunkBits].store(chunk, std::memory_order_release);
        }
        used_.store(i + 1, std::memory_order_release);
        return static_cast<int32_t>(i);
    }

    void free_slot(int32_t i) {
        quib::MutexGuard g(slots_lock_);
        free_.push_back(i);
    }

    void hand_to_pool(const epoll_event *events, int n) {
        for (int i = 0; i < n; ++i)
            if (IdleConnection *c = claim(events[i].data.u64)) c->resume();
    }

    // Takers held up in one request, told apart by whether they sleep
    // (http/taker_stalls.h).
    quib::TakerStalls stalled_takers() {
        const long long now = quib::now_us();
        quib::TakerStalls st;
        const int used = seats_used_.load(std::memory_order_relaxed);
        for (int i = 0; i < used; ++i) {
            const long long since = seats_[i].busy_since_us.load(std::memory_order_relaxed);
            if (since <= 0) continue;
            if (now - since < kStalledUs) ++st.moving;
            else if (quib::thread_runnable(seats_[i].tid.load(std::memory_order_relaxed))) ++st.runnable;
            else ++st.blocked;
        }
        return st;
    }

    void expire_due(long long now) {
        const uint32_t used = used_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < used; ++i) {
            Slot &s = slot(i);
            uint64_t w = s.word.load(std::memory_order_acquire);
            if (state_of(w) != kParked || s.deadline_ms.load(std::memory_order_relaxed) > now) continue;
            if (s.word.compare_exchange_strong(w, make_word(gen_of(w), kActive), std::memory_order_acq_rel)) {
                QUIB_CHECK_RECORD(s.conn);
                s.conn->expire();
            }
        }
    }

    void loop() {
        epoll_event events[kEventsPerWait];
        long long next_sweep = quib::now_ms() + kTickMs;
        for (;;) {
            if (takers_.load(std::memory_order_acquire) > 0) {
                // Session threads take ready connections.  When none of them
                // waits and some sit in long requests (big answers, slow
                // origins), ready connections would wait behind them: the
                // pool gets one for each such taker.
                if (wait_readable(wake_.get(), kStandbyMs)) {
                    uint64_t drained;
                    if (read(wake_.get(), &drained, sizeof drained) < 0) {
                    }
                }
                if (waiting_.load(std::memory_order_relaxed) == 0) {
                    // Takers waiting for an origin use no CPU: a thread of
                    // the pool may take what is ready beside each of them.
                    const quib::TakerStalls st = stalled_takers();
                    const int n = std::max(quib::taker_hand_offs(st, handoff.cpus.load(std::memory_order_relaxed)),
                                           at_origin_.load(std::memory_order_relaxed));
                    if (n > 0)
                        hand_to_pool(events, epoll_wait(ep_.get(), events, std::min(n, kEventsPerWait), 0));
                }
            } else {
                hand_to_pool(events, epoll_wait(ep_.get(), events, kEventsPerWait, kTickMs));
            }
            const long long now = quib::now_ms();
            if (now >= next_sweep) {
                expire_due(now);
                next_sweep = now + kTickMs;
            }
        }
    }

    quib::Fd ep_;
    quib::Fd wake_;
    std::atomic<int> takers_{0};
    std::atomic<int> waiting_{0};  // takers inside epoll_wait
    std::atomic<int> at_origin_{0};  // takers in a WaitingForOrigin scope
    Seat seats_[kSeats];
    std::atomic<int> seats_used_{0};  // seats above it were never taken
    quib::Mutex slots_lock_{quib::LockRank::idle_slots};
    std::vector<int32_t> free_ GUARDED_BY(slots_lock_);
    std::atomic<uint32_t> used_{0};
    std::atomic<Slot *> chunks_[kChunks] = {};
};

namespace {

IdleSet *start_set() {
    auto *candidate = new IdleSet;
    if (candidate->start()) return candidate;  // never destroyed: detached thread uses it
    delete candidate;
    return nullptr;
}

// The one idle set, started by its first user.
IdleSet *the_set() {
    static IdleSet *const set = start_set();
    return set;
}

}  // namespace

IdleConnection::~IdleConnection() {
    if (slot_ >= 0)
        if (IdleSet *set = the_set()) set->leave(this, false);
}

bool park_idle(IdleConnection *c, long idle_ms) {
    if (!c) return false;
    // The set hands c to another thread: it must be a live connection.
    QUIB_CHECK_RECORD(c);
    if (c->socket() < 0) return false;
    IdleSet *set = the_set();
    return set && set->park(c, idle_ms > 0 ? idle_ms : 1);
}

void leave_idle_set(IdleConnection *c) {
    if (!c) return;
    QUIB_CHECK_RECORD(c);
    if (IdleSet *set = the_set()) set->leave(c, true);
}

size_t shed_idle_connections(size_t n) {
    IdleSet *set = the_set();
    return set ? set->shed(n) : 0;
}

size_t idle_connections() {
    IdleSet *set = the_set();
    return set ? set->parked() : 0;
}

WaitingForOrigin::WaitingForOrigin() {
    if (my_seat < 0) return;
    if (IdleSet *set = the_set()) {
        set->at_origin(1);
        counted_ = true;
    }
}

WaitingForOrigin::~WaitingForOrigin() {
    if (counted_) the_set()->at_origin(-1);
}

IdleConnection *ReadyTaker::take(int wait_ms) {
    IdleSet *set = the_set();
    if (!set) return nullptr;
    if (seat_ < 0 && (seat_ = set->join_takers()) < 0) return nullptr;
    IdleConnection *c = set->wait_ready(seat_, wait_ms);
    if (!c) leave();
    return c;
}

void ReadyTaker::leave() {
    if (seat_ < 0) return;
    if (IdleSet *set = the_set()) set->leave_takers(seat_);
    seat_ = -1;
}

void set_ready_takers(int n) { handoff.max_takers.store(std::max(1, n), std::memory_order_relaxed); }
void set_taker_cpus(int n) { handoff.cpus.store(std::max(1, n), std::memory_order_relaxed); }

void set_session_queue(SessionQueue q, SessionBacklog backlog) {
    handoff.session_backlog.store(backlog, std::memory_order_release);
    handoff.session_queue.store(q, std::memory_order_release);
}

bool sessions_waiting() {
    SessionBacklog b = handoff.session_backlog.load(std::memory_order_acquire);
    return b && b();
}

bool queue_session(accept_record *rec) {
    SessionQueue q = handoff.session_queue.load(std::memory_order_acquire);
    return q && q(rec);
}

}  // namespace quib
