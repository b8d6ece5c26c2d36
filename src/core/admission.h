// Admission of a freshly accepted connection against refuse_at/start_red.
#pragma once

namespace quib {

enum class Admission {
    Admit,
    Refuse,   // refuse_at reached: closed at once, nothing counted
    Drop,     // start_red reached and the descriptor is odd: closed and counted
};

// clients: the current client count; fd: the new connection's descriptor.
// Zero limits are off.
Admission decide_admission(int clients, int refuse_at, int start_red, int fd);

}  // namespace quib
