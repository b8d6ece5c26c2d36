// Up/down state of the ICP neighbours, recomputed once a second.
#include <atomic>
#include <cstdlib>

#include "log/statistics.h"

namespace quib {

namespace {

// The ICP code stores these from its own threads; read each once.
template <typename T> T load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

}  // namespace

bool peer_silent(const peer &p) {
    const time_t gap = load(p.last_answer) - load(p.last_query);
    return gap > kPeerSilence || gap < -kPeerSilence;
}

void update_peer_states(peer *list) {
    for (peer *p = list; p; p = p->next) {
        if (p->icp_port == 0) continue;
        std::atomic_ref<int> state(p->state);
        if (peer_silent(*p)) state.fetch_or(PEER_DOWN, std::memory_order_relaxed);
        else state.fetch_and(~PEER_DOWN, std::memory_order_relaxed);
    }
}

}  // namespace quib
