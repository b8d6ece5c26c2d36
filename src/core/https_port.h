// The HTTPS proxy port: a listening socket of its own, served like the
// plug-ins' ones, whose connections start with a TLS handshake.
#pragma once

#include <string>

namespace quib {

// Opens https_port (when configured and not open yet) with the certificate
// and key of the reading in force; false with why set when it cannot.
bool open_https_port(std::string &why);

}  // namespace quib
