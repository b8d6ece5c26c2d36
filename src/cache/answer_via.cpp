#include "cache/answer_via.h"

#include <cstdint>

#include "cache/upstream.h"
#include "config/current.h"
#include "quib/config.h"
#include "quib/core.h"
#include "quib/dns.h"
#include "util/raii.h"

namespace quib::engine {

namespace {

struct ThreadMark {
    uint64_t generation = 0;  // 0: not read yet
    std::string mark;
};

thread_local ThreadMark cached;

// The host name and version are set while the configuration is read, under
// config_lock: read them under it, once after each publication.
const std::string &current_mark() {
    const uint64_t now = configuration_generation();
    if (cached.generation != now || cached.mark.empty()) {
        ReadGuard config(config_lock);
        cached.mark = via_mark(host_name, quib::cfg().http_port, version);
        cached.generation = now;
    }
    return cached.mark;
}

}  // namespace

std::string answer_via_line(int major, int minor) {
    if (!quib::cfg().insert_via) return {};
    if (major <= 0) {
        major = 1;
        minor = 0;
    }
    std::string line = "Via: ";
    line += std::to_string(major);
    line += '.';
    line += std::to_string(minor < 0 ? 0 : minor);
    line += ' ';
    line += current_mark();
    line += "\r\n";
    return line;
}

std::string answer_via_line(const mem_obj *obj) {
    return obj ? answer_via_line(obj->http_major, obj->http_minor) : answer_via_line(1, 1);
}

}  // namespace quib::engine
