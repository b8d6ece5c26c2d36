#include "http/send_writer.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "quib/log.h"
#include "util/monotonic.h"
#include "util/raii.h"

namespace quib {

namespace {

// Idle limits are looked at this often.
constexpr int kTickMs = 100;
constexpr int kEventsPerWait = 256;
// Each writer sends for many slow readers; as many as half the CPUs (at
// least two, so that one busy in a big write holds up none) share the
// fast ones.
constexpr int kMaxWriters = 4;

// Sends parked now, over all writers.  Apart from them: the statistics
// read it without starting the writers.
std::atomic<size_t> parked_count{0};

struct Entry : CheckedRecord<kWriterEntryMagic> {
    static constexpr const char *kRecordName = "send writer entry";
    std::unique_ptr<ParkedWrite> w;
    long long last_move_ms = 0;  // when a byte last moved (the writer's)
    size_t index = 0;            // in the writer's list, under its lock
};

// One epoll set and the thread that writes its sockets.
class Writer {
public:
    bool start() {
        ep_.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!ep_.valid()) {
            my_xlog(LOG_SEVERE, "send writer: epoll_create1(): %m\n");
            return false;
        }
        pthread_t tid;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int rc = pthread_create(&tid, &attr, &Writer::thread_main, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            errno = rc;
            my_xlog(LOG_SEVERE, "send writer: pthread_create(): %m\n");
            return false;
        }
        return true;
    }

    // false: w is still the caller's.
    bool add(std::unique_ptr<ParkedWrite> &w) {
        QUIB_CHECK_RECORD(w.get());
        auto *e = new (std::nothrow) Entry;
        if (!e) return false;
        e->last_move_ms = now_ms();
        const int so = w->socket();
        e->w = std::move(w);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = e;
        // Listed and armed at once: the sweep and the writer see it whole.
        quib::MutexGuard g(lock_);
        e->index = entries_.size();
        entries_.push_back(e);
        if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, so, &ev) != 0) {
            my_xlog(LOG_SEVERE, "send writer: epoll_ctl(): %m\n");
            entries_.pop_back();
            w = std::move(e->w);
            delete e;
            return false;
        }
        parked_count.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

private:
    static void *thread_main(void *self) {
        static_cast<Writer *>(self)->loop();
        return nullptr;
    }

    void take_out(Entry *e) {
        quib::MutexGuard g(lock_);
        Entry *last = entries_.back();
        last->index = e->index;
        entries_[e->index] = last;
        entries_.pop_back();
    }

    void end(Entry *e, ParkedWrite::End how) {
        QUIB_CHECK_RECORD(e);
        QUIB_CHECK_RECORD(e->w.get());
        take_out(e);
        epoll_ctl(ep_.get(), EPOLL_CTL_DEL, e->w->socket(), nullptr);
        parked_count.fetch_sub(1, std::memory_order_relaxed);
        try {
            e->w->finish(how);
        } catch (...) {
            my_xlog(LOG_SEVERE, "send writer: unexpected failure at the end of a send.\n");
        }
        delete e;
    }

    // An event names the entry the session thread handed over.
    void write(Entry *e, long long now) {
        QUIB_CHECK_RECORD(e);
        QUIB_CHECK_RECORD(e->w.get());
        switch (e->w->write_some()) {
        case ParkedWrite::Step::Moved: e->last_move_ms = now; break;
        case ParkedWrite::Step::Blocked: break;
        case ParkedWrite::Step::Done: end(e, ParkedWrite::End::Whole); break;
        case ParkedWrite::Step::Failed: end(e, ParkedWrite::End::Failed); break;
        }
    }

    void cut_idle(long long now) {
        std::vector<Entry *> due;
        {
            quib::MutexGuard g(lock_);
            for (Entry *e : entries_)
                if (now - e->last_move_ms >= e->w->idle_limit_ms()) due.push_back(e);
        }
        for (Entry *e : due) end(e, ParkedWrite::End::TimedOut);
    }

    void loop() {
        epoll_event events[kEventsPerWait];
        long long next_sweep = now_ms() + kTickMs;
        for (;;) {
            const int n = epoll_wait(ep_.get(), events, kEventsPerWait, kTickMs);
            const long long now = now_ms();
            for (int i = 0; i < n; ++i) write(static_cast<Entry *>(events[i].data.ptr), now);
            if (now >= next_sweep) {
                cut_idle(now);
                next_sweep = now + kTickMs;
            }
        }
    }

    Fd ep_;
    quib::Mutex lock_{quib::LockRank::send_writer};
    std::vector<Entry *> entries_ GUARDED_BY(lock_);  // what the sweep looks at
};

int writer_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus / 2, 2, kMaxWriters);
}

struct Writers {
    std::vector<Writer *> all;  // never destroyed: their detached threads use them
    std::atomic<unsigned> next{0};
};

Writers *start_writers() {
    auto *candidate = new Writers;
    for (int i = 0, n = writer_count(); i < n; ++i) {
        auto *w = new Writer;
        if (w->start()) candidate->all.push_back(w);
        else delete w;
    }
    if (!candidate->all.empty()) return candidate;
    delete candidate;
    return nullptr;
}

// The writers, started by the first parked send.
Writers *the_writers() {
    static Writers *const writers = start_writers();
    return writers;
}

// No writer could take w: it is sent here, waiting for the socket.
void finish_here(ParkedWrite &w) {
    const long limit = w.idle_limit_ms();
    for (;;) {
        pollfd p{w.socket(), POLLOUT, 0};
        const int rc = poll(&p, 1, static_cast<int>(limit));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return w.finish(ParkedWrite::End::TimedOut);
        if (rc < 0) return w.finish(ParkedWrite::End::Failed);
        switch (w.write_some()) {
        case ParkedWrite::Step::Done: return w.finish(ParkedWrite::End::Whole);
        case ParkedWrite::Step::Failed: return w.finish(ParkedWrite::End::Failed);
        default: break;
        }
    }
}

}  // namespace

void park_write(std::unique_ptr<ParkedWrite> w) {
    if (!w) return;
    QUIB_CHECK_RECORD(w.get());
    if (Writers *writers = the_writers()) {
        const unsigned i = writers->next.fetch_add(1, std::memory_order_relaxed) % writers->all.size();
        if (writers->all[i]->add(w)) return;
    }
    finish_here(*w);
}

size_t parked_writes() { return parked_count.load(std::memory_order_relaxed); }

}  // namespace quib
