#include "core/admission.h"

namespace quib {

Admission decide_admission(int clients, int refuse_at, int start_red, int fd) {
    if (refuse_at != 0 && clients >= refuse_at) return Admission::Refuse;
    // Above start_red about half of the newcomers go; the descriptor number
    // is the coin.
    if (start_red != 0 && clients >= start_red) return (fd & 1) ? Admission::Drop : Admission::Admit;
    return Admission::Admit;
}

}  // namespace quib
