// The reader of an intercepted CONNECT's first bytes: ClientHello records
// and the server name they carry.
#include <cstring>
#include <string>

#include "tls/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name;
    const quib::tls::Hello h = quib::tls::read_client_hello(data, size, name);
    if (h != quib::tls::Hello::Complete && !name.empty()) __builtin_trap();
    if (name.size() > 253) __builtin_trap();
    for (char c : name)
        if (!std::strchr("abcdefghijklmnopqrstuvwxyz0123456789-_.", c)) __builtin_trap();
    return 0;
}
