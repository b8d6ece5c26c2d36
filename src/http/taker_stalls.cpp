#include "http/taker_stalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/raii.h"

namespace quib {

bool thread_runnable(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    Fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return false;
    char text[512];
    const ssize_t n = read(f.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    // The state follows the name, which is in parentheses and may hold any
    // character, parentheses too.
    const char *close = strrchr(text, ')');
    return close && close[1] == ' ' && close[2] == 'R';
}

int taker_hand_offs(const TakerStalls &st, int cpus) {
    const int free_cpus = cpus - st.moving - st.runnable;
    return st.blocked + std::clamp(free_cpus, 0, st.runnable);
}

}  // namespace quib
