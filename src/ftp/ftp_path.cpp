// The path of an ftp URL as RFC 1738 reads it: segments walked one by one
// from the login directory, each %-decoded on its own, and the transfer
// type of a trailing ";type=".
#include <cctype>

#include "ftp/ftp_ctx.h"
#include "util/raii.h"

namespace quib::ftp {
namespace {

std::string decoded(std::string_view segment) {
    std::string in(segment);
    XPtr<char> out(dehtmlize(in.c_str()));
    return out ? std::string(out.get()) : in;
}

}  // namespace

ftp_path split_ftp_path(std::string_view p) {
    ftp_path out;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    // ";type=X" closes the path; an unknown type is left in the name.
    const size_t semi = p.rfind(";type=");
    if (semi != std::string_view::npos && semi + 7 == p.size()) {
        const char t = static_cast<char>(std::tolower(static_cast<unsigned char>(p[semi + 6])));
        if (t == 'a' || t == 'i' || t == 'd') {
            out.type = t;
            p = p.substr(0, semi);
        }
    }
    for (;;) {
        const size_t slash = p.find('/');
        if (slash == std::string_view::npos) break;
        // An empty segment ("a//b") is no directory to enter.
        if (slash > 0) out.dirs.push_back(decoded(p.substr(0, slash)));
        p.remove_prefix(slash + 1);
    }
    out.file = decoded(p);
    return out;
}

}  // namespace quib::ftp
