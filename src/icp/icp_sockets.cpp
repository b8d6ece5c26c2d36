// The ICP sockets the main loop set up, published for the requesting threads.
#include <atomic>

#include "icp/icp.h"

namespace quib {

namespace {
struct Published {
    std::atomic<int> so{-1};
    std::atomic<int> so6{-1};
};
constinit Published published;
}  // namespace

int icp_socket() { return published.so.load(std::memory_order_acquire); }
int icp6_socket() { return published.so6.load(std::memory_order_acquire); }

void publish_icp_sockets(int so, int so6) {
    published.so.store(so, std::memory_order_release);
    published.so6.store(so6, std::memory_order_release);
}

}  // namespace quib
