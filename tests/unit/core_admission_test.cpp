// Admission of accepted connections (refuse_at, start_red) and the module
// socket list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/admission.h"
#include "core/listen_list.h"
#include "quib/core.h"

namespace {

using quib::Admission;
using quib::decide_admission;

int fcntl_check(int fd) { return fcntl(fd, F_GETFD) < 0 ? -1 : 0; }

struct AdmissionCase {
    int clients, refuse_at, start_red, fd;
    Admission expected;
};

TEST(CoreAdmission, Table) {
    const AdmissionCase cases[] = {
        {0, 0, 0, 7, Admission::Admit},       // both off
        {1000, 0, 0, 7, Admission::Admit},
        {19, 20, 10, 8, Admission::Admit},    // above start_red, even descriptor
        {15, 20, 10, 9, Admission::Drop},     // above start_red, odd descriptor
        {10, 20, 10, 9, Admission::Drop},     // at start_red
        {9, 20, 10, 9, Admission::Admit},     // below start_red
        {20, 20, 10, 8, Admission::Refuse},   // refuse_at wins, even or odd
        {25, 20, 10, 9, Admission::Refuse},
        {1, 1, 0, 4, Admission::Refuse},
        {0, 1, 0, 4, Admission::Admit},
        {5, 0, 5, 5, Admission::Drop},
    };
    for (const AdmissionCase &c : cases) {
        EXPECT_EQ(decide_admission(c.clients, c.refuse_at, c.start_red, c.fd), c.expected)
            << c.clients << " " << c.refuse_at << " " << c.start_red << " " << c.fd;
    }
}

TEST(CoreListenList, PruneKeepsPrivilegedPortsOnlyWithUserid) {
    int fds[4];
    const uint16_t ports[4] = {80, 8080, 1023, 1024};
    for (int i = 0; i < 4; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(add_socket_to_listen_list(fds[i], ports[i], nullptr, 0, nullptr), 0);
    }
    EXPECT_EQ(quib::listen_list_size(), 4);
    quib::prune_listen_list(true);
    ASSERT_EQ(quib::listen_list_size(), 2);
    EXPECT_EQ(listen_so_list_head->port, 80);
    EXPECT_EQ(listen_so_list_head->next->port, 1023);
    // The dropped sockets were closed, the kept ones are open.
    EXPECT_EQ(fcntl_check(fds[1]), -1);
    EXPECT_EQ(fcntl_check(fds[3]), -1);
    EXPECT_EQ(fcntl_check(fds[0]), 0);
    quib::prune_listen_list(false);
    EXPECT_EQ(quib::listen_list_size(), 0);
    EXPECT_EQ(listen_so_list_head, nullptr);
}

}  // namespace
