// The bare status-line answer: "HTTP/1.0 <code> <reason>" and a blank line.
#include <cstdio>
#include <string>

#include "cache/engine.h"

extern "C" void send_error_answer(int so, int code, const char *reason) {
    if (so < 0) return;
    char status[8];
    snprintf(status, sizeof status, "%3d", code);
    std::string line = "HTTP/1.0 ";
    line += status;
    line += ' ';
    line += reason ? reason : "";
    line += "\r\n\r\n";
    writet(so, line.data(), static_cast<int>(line.size()), 300);
}
