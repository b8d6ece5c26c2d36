// Certificates made on the spot for intercepted connections, signed by the
// operator's CA (tls_ca_cert, tls_ca_key): the names of the origin's own
// certificate (or the name asked for, for an error page), never longer
// valid than it.  Kept by name and origin certificate in memory and, with
// tls_cert_cache_dir, in files that survive a restart.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "tls/ssl_types.h"

namespace quib::tls {

// Loads the CA of the configuration in force (again when its paths
// changed); false with why set when it cannot be used.
bool load_intercept_ca(std::string &why);

// A server context presenting a certificate for name signed by the CA:
// made like origin when given (verified by the caller), else for name
// alone.  Null with why set on failure.
CtxPtr intercept_context(const std::string &name, X509 *origin, std::string &why);

}  // namespace quib::tls
