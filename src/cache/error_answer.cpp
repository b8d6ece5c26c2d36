// The bare status-line answer: "HTTP/1.1 <code> <reason>" and a blank line.
#include <cstdio>
#include <string>

#include "cache/c_boundary.h"
#include "cache/engine.h"

static void send_error_answer_impl(int so, int code, const char *reason) {
    if (so < 0) return;
    char status[8];
    snprintf(status, sizeof status, "%3d", code);
    std::string line = "HTTP/1.1 ";
    line += status;
    line += ' ';
    // A null reason gives an empty phrase, because appending a null pointer to a std::string is
    // undefined.
    line += reason ? reason : "";
    // The first CRLF ends the status line, the second closes an empty header block.
    line += "\r\n\r\n";
    writet(so, line.data(), static_cast<int>(line.size()), 300);
}

extern "C" void send_error_answer(int so, int code, const char *reason) {
    quib::guarded_entry("send_error_answer", 0, [&] {
        send_error_answer_impl(so, code, reason);
        return 0;
    });
}
