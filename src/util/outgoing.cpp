#include "util/outgoing.h"

namespace quib {

constinit ConnectFrom connect_from;

}  // namespace quib
