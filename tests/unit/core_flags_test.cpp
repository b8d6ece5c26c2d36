// Request flags: signals set them and wake the main loop's wait.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include "core/main_flags.h"
#include "quib/core.h"

namespace {

bool wake_pending() {
    // The zero timeout makes poll answer at once, so this reports the present state and does not
    // wait for a wake.
    pollfd p{quib::wake_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(CoreFlags, WakeMainLoopMakesTheWaitReturnUntilDrained) {
    ASSERT_GE(quib::wake_fd(), 0);
    quib::drain_wake_fd();
    EXPECT_FALSE(wake_pending());
    wake_main_loop();
    // Two wakes precede one drain: that single drain has to consume both.
    wake_main_loop();
    EXPECT_TRUE(wake_pending());
    quib::drain_wake_fd();
    EXPECT_FALSE(wake_pending());
}

TEST(CoreFlags, SignalsSetTheirFlagAndWake) {
    quib::install_signal_handlers();
    struct Case {
        int sig;
        int *flag;
    };
    const Case cases[] = {{SIGHUP, &huped}, {SIGUSR1, &logrotate}, {SIGTERM, &killed}, {SIGINT, &killed}};
    for (const Case &c : cases) {
        quib::flag_clear(huped);
        quib::flag_clear(logrotate);
        quib::flag_clear(killed);
        quib::drain_wake_fd();
        // raise returns after the handler has run, so the flag can be read on the next line.
        ASSERT_EQ(raise(c.sig), 0);
        EXPECT_TRUE(quib::flag_is_set(*c.flag)) << c.sig;
        // A sum of 1 shows that the other two flags stayed clear.
        EXPECT_EQ(huped + logrotate + killed, 1) << c.sig;
        EXPECT_TRUE(wake_pending()) << c.sig;
    }
    // A client going away must not end the process.
    EXPECT_EQ(raise(SIGPIPE), 0);
}

}  // namespace
