// The ICP sockets the main loop set up, published for the requesting threads.
#include <atomic>

#include "icp/icp.h"

namespace quib {

namespace {
std::atomic<int> icp_so_published{-1};
std::atomic<int> icp6_so_published{-1};
}  // namespace

int icp_socket() { return icp_so_published.load(std::memory_order_acquire); }
int icp6_socket() { return icp6_so_published.load(std::memory_order_acquire); }

void publish_icp_sockets(int so, int so6) {
    icp_so_published.store(so, std::memory_order_release);
    icp6_so_published.store(so6, std::memory_order_release);
}

}  // namespace quib
