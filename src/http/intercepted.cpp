#include "http/intercepted.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <utility>

#include "quib/request.h"
#include "util/xstrdup.h"
#include "util/raii.h"

namespace quib {
namespace {

// By the socket's inode: its number may be reused by another connection,
// the inode only once the socket is closed and the relay forgot it.
// Made on first use and never destroyed: relay threads forget their
// connections until the process ends.
struct Registry {
    quib::Mutex lock{quib::LockRank::intercepted};
    std::map<unsigned long long, std::pair<std::string, int>> origins;  // under lock
    std::atomic<int> count{0};  // of origins: a plain connection looks at none
};
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

}  // namespace

unsigned long long intercepted_id(int so) {
    struct stat st{};
    if (fstat(so, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

void note_intercepted(int so, const std::string &name, int port) {
    const unsigned long long id = intercepted_id(so);
    if (!id) return;
    Registry &r = registry();
    quib::MutexGuard g(r.lock);
    if (r.origins.emplace(id, std::make_pair(name, port)).second) r.count.fetch_add(1);
}

void forget_intercepted(unsigned long long id) {
    Registry &r = registry();
    quib::MutexGuard g(r.lock);
    if (r.origins.erase(id)) r.count.fetch_sub(1);
}

bool intercepted_origin(int so, std::string &name, int &port) {
    Registry &r = registry();
    if (r.count.load(std::memory_order_relaxed) == 0) return false;
    const unsigned long long id = intercepted_id(so);
    quib::MutexGuard g(r.lock);
    auto it = r.origins.find(id);
    if (it == r.origins.end()) return false;
    name = it->second.first;
    port = it->second.second;
    return true;
}

}  // namespace quib

namespace quib {

void take_intercepted_origin(int so, url &u) {
    std::string name;
    int port = 0;
    if (!intercepted_origin(so, name, port)) return;
    char *scheme = xstrdup("https", "intercepted origin");
    char *host = xstrdup(name.c_str(), "intercepted origin");
    if (!scheme || !host) {
        xfree(scheme);
        xfree(host);
        return;
    }
    xfree(u.proto);
    xfree(u.host);
    u.proto = scheme;
    u.host = host;
    u.port = static_cast<uint16_t>(port);
}

}  // namespace quib
