/*
 * Keeps running request and byte totals for a fixed set of access-log tags, and hands them out
 * through C functions along with group totals and cache limits. Writers add to one row of static
 * atomics chosen by tag. Readers load each field separately while writers go on, so a snapshot may
 * show a request without its bytes.
 */
#include "log/access_counters.h"

#include <atomic>
#include <cstring>

#include "config/acl_types.h"
#include "config/settings.h"
#include "acl/group_counters.h"
#include "quib/config.h"
#include "util/raii.h"
#include "quib/metrics.h"
#include "config/current.h"

namespace quib {

namespace {

// Entry i names row i of counters. The catch-all must stay last, because tag_index() returns that
// position for a null or unlisted tag.
constexpr const char *kTags[] = {"TCP_HIT",          "TCP_MISS",         "TCP_REFRESH_HIT",
                                 "TCP_REFRESH_MISS", "TCP_REFRESH_UNKNOWN", "TCP_DENIED",
                                 "TCP_REDIR",        "TCP_ERROR",        "TCP_TUNNEL",
                                 "OTHER"};
constexpr int kTagCount = sizeof kTags / sizeof kTags[0];

struct TagCounters {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
};

TagCounters counters[kTagCount];

int tag_index(const char *tag) {
    if (tag)
        for (int i = 0; i < kTagCount - 1; ++i)
            if (std::strcmp(tag, kTags[i]) == 0) return i;
    return kTagCount - 1;
}

}  // namespace

void count_access(const char *tag, int64_t sent, int64_t received) {
    TagCounters &c = counters[tag_index(tag)];
    c.requests.fetch_add(1, std::memory_order_relaxed);
    // A negative count would wrap to a huge value in the unsigned total, so it adds nothing; the
    // request itself is still counted.
    if (sent > 0) c.sent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    if (received > 0) c.received.fetch_add(static_cast<uint64_t>(received), std::memory_order_relaxed);
}

}  // namespace quib

extern "C" int quib_access_counts(struct quib_tag_count *out, int max) {
    if (!out) return 0;
    int n = 0;
    // With max 4 the first four of the ten rows are filled and 4 is returned; max 0 or below gives
    // 0.
    for (; n < max && n < quib::kTagCount; ++n) {
        const quib::TagCounters &c = quib::counters[n];
        out[n].tag = quib::kTags[n];
        out[n].requests = c.requests.load(std::memory_order_relaxed);
        out[n].sent_bytes = c.sent.load(std::memory_order_relaxed);
        out[n].received_bytes = c.received.load(std::memory_order_relaxed);
    }
    return n;
}

extern "C" void quib_visit_group_totals(quib_group_visitor visit, void *arg) {
    if (!visit) return;
    // The value stays alive while the visitor runs; no lock is held
    // across the plug-in's calls.
    quib::ConfigPin pin;
    for (group *g = quib::cfg().groups; g; g = g->next) {
        const quib::GroupCounters c = quib::group_counters(g);
        // The name is passed uncopied and the pin ends with this function, so a visitor that keeps
        // the text must copy it.
        visit(g->name ? g->name : "", c.requests_total, c.bytes_total, arg);
    }
}

extern "C" void quib_get_cache_marks(struct quib_cache_marks *out) {
    if (!out) return;
    quib::ConfigPin pin;
    const quib::Configuration &c = quib::cfg();
    out->mem_max = c.mem_max_val;
    out->lo_mark = c.lo_mark_val;
    out->hi_mark = c.hi_mark_val;
    out->disk_low_free = c.disk_low_free;
    out->disk_ok_free = c.disk_ok_free;
}
