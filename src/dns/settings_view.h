// The configuration settings the resolver reads (name servers, `bind`,
// `connect_from`), defined by the configuration reader.
#pragma once

#include "config/settings.h"
#include "quib/config.h"

namespace quib::dns {

// The `bind` and `connect_from` settings as text, or nullptr when unset.
// Read while the caller holds config_lock.
const char *bind_setting();
const char *connect_from_setting();

}  // namespace quib::dns
