#include "util/cycle_state.h"

namespace quib {

constinit CycleState cycle;

}  // namespace quib
