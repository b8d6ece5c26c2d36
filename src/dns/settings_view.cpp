// Where the resolver reads the `bind` and `connect_from` settings.
#include "dns/settings_view.h"

namespace quib::dns {

const char *bind_setting() { return bind_addr && *bind_addr ? bind_addr : nullptr; }
const char *connect_from_setting() { return connect_from[0] ? connect_from : nullptr; }

}  // namespace quib::dns
