// Where the resolver reads the `bind` and `connect_from` settings.
#include "dns/settings_view.h"
#include "config/current.h"

namespace quib::dns {

const char *bind_setting() { return quib::cfg().bind_addr && *quib::cfg().bind_addr ? quib::cfg().bind_addr : nullptr; }
const char *connect_from_setting() { return quib::cfg().connect_from[0] ? quib::cfg().connect_from : nullptr; }

}  // namespace quib::dns
