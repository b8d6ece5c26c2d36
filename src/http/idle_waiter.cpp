#include "http/idle_waiter.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "quib/log.h"
#include "util/monotonic.h"

namespace quib {

namespace {

// The waiter looks at its deadlines at least this often.
constexpr int kTickMs = 200;
constexpr int kEventsPerWait = 256;

struct Parked {
    IdleConnection *conn;
    long long deadline_ms;
    Parked *next_new = nullptr;     // in the list of connections not yet seen by the waiter
    std::multimap<long long, Parked *>::iterator pos{};
    bool seen = false;
};

std::atomic<SessionQueue> session_queue{nullptr};
std::atomic<SessionBacklog> session_backlog{nullptr};
std::atomic<size_t> parked_count{0};

class Waiter {
public:
    bool start() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            my_xlog(LOG_SEVERE, "idle waiter: epoll_create1(): %m\n");
            return false;
        }
        pthread_t tid;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int rc = pthread_create(&tid, &attr, &Waiter::thread_main, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            errno = rc;
            my_xlog(LOG_SEVERE, "idle waiter: pthread_create(): %m\n");
            close(ep_);
            ep_ = -1;
            return false;
        }
        return true;
    }

    // Called by session threads.  The record joins the new arrivals and
    // its socket the set in one step under arrivals_lock_: the waiter takes
    // arrivals under the same lock, so it knows a record by the time the
    // socket's first event is reported, and never expires (closes) one
    // whose socket is still being added.
    bool park(IdleConnection *c, long idle_ms) {
        auto *p = new Parked{c, quib::now_ms() + idle_ms};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = p;
        std::lock_guard<std::mutex> g(arrivals_lock_);
        p->next_new = arrivals_;
        arrivals_ = p;
        parked_count.fetch_add(1, std::memory_order_relaxed);
        // Should the socket not join the set, the record is already the
        // waiter's: the connection is then dropped at its deadline.
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, c->socket(), &ev) != 0)
            my_xlog(LOG_SEVERE, "idle waiter: epoll_ctl(): %m\n");
        return true;
    }

private:
    static void *thread_main(void *self) {
        static_cast<Waiter *>(self)->loop();
        return nullptr;
    }

    // Moves the new arrivals into the deadline order (waiter thread only).
    void take_arrivals() {
        Parked *p;
        {
            std::lock_guard<std::mutex> g(arrivals_lock_);
            p = std::exchange(arrivals_, nullptr);
        }
        while (p) {
            Parked *next = p->next_new;
            p->pos = deadlines_.emplace(p->deadline_ms, p);
            p->seen = true;
            p = next;
        }
    }

    void forget(Parked *p) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, p->conn->socket(), nullptr);
        deadlines_.erase(p->pos);
        parked_count.fetch_sub(1, std::memory_order_relaxed);
    }

    void loop() {
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int n = epoll_wait(ep_, events, kEventsPerWait, kTickMs);
            take_arrivals();
            for (int i = 0; i < n; ++i) {
                auto *p = static_cast<Parked *>(events[i].data.ptr);
                forget(p);
                IdleConnection *c = p->conn;
                delete p;
                c->resume();
            }
            const long long now = quib::now_ms();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
                Parked *p = deadlines_.begin()->second;
                forget(p);
                IdleConnection *c = p->conn;
                delete p;
                c->expire();
            }
        }
    }

    int ep_ = -1;
    std::mutex arrivals_lock_;
    Parked *arrivals_ = nullptr;  // under arrivals_lock_
    std::multimap<long long, Parked *> deadlines_;  // the waiter thread's own
};

Waiter *the_waiter() {
    static Waiter *w = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        auto *candidate = new Waiter;
        if (candidate->start()) w = candidate;
        else delete candidate;
    });
    return w;
}

}  // namespace

bool park_idle(IdleConnection *c, long idle_ms) {
    if (!c || c->socket() < 0) return false;
    Waiter *w = the_waiter();
    return w && w->park(c, idle_ms > 0 ? idle_ms : 1);
}

size_t idle_connections() { return parked_count.load(std::memory_order_relaxed); }

void set_session_queue(SessionQueue q, SessionBacklog backlog) {
    session_backlog.store(backlog, std::memory_order_release);
    session_queue.store(q, std::memory_order_release);
}

bool sessions_waiting() {
    SessionBacklog b = session_backlog.load(std::memory_order_acquire);
    return b && b();
}

bool queue_session(accept_record *rec) {
    SessionQueue q = session_queue.load(std::memory_order_acquire);
    return q && q(rec);
}

}  // namespace quib
