// Where the resolver reads the `bind` and `connect_from` settings.
#include "dns/settings_view.h"

namespace quib::dns {

// Not yet wired to the configuration reader: no local name is configured.
const char *bind_setting() { return nullptr; }
const char *connect_from_setting() { return nullptr; }

}  // namespace quib::dns
