// This proxy's entry in the "Via:" of the answers it passes to clients
// (RFC 9110 7.6.3): the protocol version the answer arrived in and this
// proxy's identity, the same mark the upstream requests carry.
#pragma once

#include <string>

#include "quib/cache.h"

namespace quib::engine {

// "Via: <major>.<minor> host:port (Quib version)\r\n", or nothing when
// `insert_via` is off.  The identity is read once per configuration by each
// thread, so answers take no lock for it.
std::string answer_via_line(int major, int minor);

// The same for an answer built from obj: the version its server answered
// in (HTTP/1.0 when it told none).
std::string answer_via_line(const mem_obj *obj);

// The status line every client is sent: this proxy's own version, whatever
// the server or the client spoke (RFC 9110 2.5).
inline constexpr const char kStatusVersion[] = "HTTP/1.1";

}  // namespace quib::engine
