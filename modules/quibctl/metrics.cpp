/*
 * Collects the server's counters into one MetricsSnapshot and renders it as Prometheus text.
 * take_metrics_snapshot() does the reading from the core; format_metrics() then works from that
 * snapshot alone, so the same snapshot gives the same text. Every metric passes through a Family,
 * which appends its header lines when constructed and its samples afterwards, all to one shared
 * string. Because the text is written in call order, the samples of one family must be finished
 * before the next Family is constructed.
 */
#include "metrics.h"

#include <cinttypes>

#include "locks.h"
#include "quib/quib.h"
#include "snapshot.h"

namespace qbctl {

namespace {

// Factor that turns the block counts of a storage into bytes: 1000 blocks are reported as 4096000.
constexpr int kStorageBlockBytes = 4096;

// One family: its header lines, then its samples.
class Family {
public:
    // The header goes out at once, so a family whose list turns out empty still shows its HELP and
    // TYPE lines.
    Family(std::string &out, const char *name, const char *type, const char *help)
        : out_(out), name_(name) {
        appendf(out_, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    void sample(long long value) { appendf(out_, "%s %lld\n", name_, value); }
    // Only the value is escaped; the label name is written as it stands. An int as third argument
    // would convert equally well to long long and to double and not compile, hence the LL suffixes
    // and casts at the callers.
    void sample(const char *label, const std::string &value, long long v) {
        appendf(out_, "%s{%s=\"%s\"} %lld\n", name_, label, escape_label_value(value).c_str(), v);
    }
    void sample(const char *label, const std::string &value, double v) {
        appendf(out_, "%s{%s=\"%s\"} %.17g\n", name_, label, escape_label_value(value).c_str(), v);
    }

private:
    std::string &out_;
    // Held as a bare pointer, so the name must outlive the Family; the string literals passed here
    // do.
    const char  *name_;
};

// Gives the unsigned tag counters the signed type sample() takes, since unsigned long long would
// be ambiguous between its overloads. Values up to 2^63-1 come through unchanged.
long long ull(unsigned long long v) { return static_cast<long long>(v); }

// The storage index as a state set (one sample per state, 1 for the one in
// force), and per storage whether it keeps documents at all.
void append_index_state(std::string &out, const StatSnapshot &s) {
    // A state needs a row here to be seen: with an index_state that matches none of them, every
    // sample is 0.
    static const struct {
        int state;
        const char *name;
    } kStates[] = {{STORAGE_INDEX_OPEN, "open"},
                   {STORAGE_INDEX_NO_MODULE, "no_module"},
                   {STORAGE_INDEX_NO_SECTION, "no_section"},
                   {STORAGE_INDEX_FAILED, "failed"},
                   {STORAGE_INDEX_CLOSED, "closed"}};
    Family state(out, "quib_storage_index_state", "gauge",
                 "State of the storage index the storages need (1 for the state in force).");
    // With the index in STORAGE_INDEX_FAILED this writes 1 for "failed" and 0 for the other rows,
    // so a change of state never leaves a series missing.
    for (const auto &k : kStates) state.sample("state", k.name, s.index_state == k.state ? 1LL : 0LL);
    Family keeps(out, "quib_storage_keeps_documents", "gauge",
                 "1 when the storage can keep documents (its index is open), else 0.");
    // The index state is one value for the whole server, so all storages get the same answer here;
    // only the label differs.
    for (const StorageLine &st : s.storages)
        keeps.sample("storage", st.path, s.index_state == STORAGE_INDEX_OPEN ? 1LL : 0LL);
}

}  // namespace

// Works in one pass over the input, so a backslash added for a quote is not itself escaped again.
// A value of three characters, a quote between two letters, comes out as four; bytes other than
// the three special ones pass unchanged.
std::string escape_label_value(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string format_metrics(const MetricsSnapshot &m) {
    const StatSnapshot &s = m.stat;
    std::string out;
    // Only a starting size to save reallocations; the string grows past it when there are many
    // storages, groups or peers.
    out.reserve(4096);
    // The temporary Family lives until the end of the statement, long enough for header and
    // sample. The version is text, so it travels in the label and the value is a constant 1.
    Family(out, "quib_info", "gauge", "Version of the running server.")
        .sample("version", s.version, 1LL);
    Family(out, "quib_start_time_seconds", "gauge", "When the server started, seconds since the epoch.")
        .sample(static_cast<long long>(s.start_time));
    // A start time of 0 gives an uptime of 0 instead of the seconds since the epoch. Started at
    // 400 and now 1000 gives 600.
    Family(out, "quib_uptime_seconds", "gauge", "Seconds since the server started.")
        .sample(s.start_time ? static_cast<long long>(s.now - s.start_time) : 0LL);
    Family(out, "quib_clients", "gauge", "Client connections now.").sample(s.clients_number);
    Family(out, "quib_clients_peak", "gauge", "Most client connections seen at the end of a minute.")
        .sample(static_cast<long long>(s.stat.peak_clients));
    Family(out, "quib_http_requests_total", "counter", "HTTP requests served.")
        .sample(s.stat.requests);
    Family(out, "quib_hits_total", "counter", "Requests served from the cache.").sample(s.stat.hits);
    Family(out, "quib_icp_requests_total", "counter", "ICP queries received.")
        .sample(s.stat.icp_requests);
    Family(out, "quib_dropped_connections_total", "counter",
           "Connections dropped by the overload protection.")
        .sample(s.stat.drops);

    // The tag list is walked once per family, because one merged loop would mix the samples of
    // different families.
    Family by_tag(out, "quib_requests_by_tag_total", "counter",
                  "Finished requests by access-log tag (hits, misses, refreshes, refusals).");
    for (const TagLine &t : m.tags) by_tag.sample("tag", t.tag, ull(t.requests));
    Family sent(out, "quib_sent_bytes_total", "counter", "Bytes sent to clients, by access-log tag.");
    for (const TagLine &t : m.tags) sent.sample("tag", t.tag, ull(t.sent_bytes));
    Family received(out, "quib_received_bytes_total", "counter",
                    "Bytes received for clients' requests, by access-log tag.");
    for (const TagLine &t : m.tags) received.sample("tag", t.tag, ull(t.received_bytes));

    Family(out, "quib_memory_cache_bytes", "gauge", "Bytes held by documents in memory.")
        .sample(m.memory_bytes);
    Family(out, "quib_memory_cache_objects", "gauge", "Documents in memory.").sample(m.memory_objects);

    Family size(out, "quib_storage_size_bytes", "gauge", "Size of each storage.");
    // The cast comes before the multiplication, so the product is computed in long long whatever
    // type the block count has.
    for (const StorageLine &st : s.storages)
        size.sample("storage", st.path, static_cast<long long>(st.total_blocks) * kStorageBlockBytes);
    Family free_bytes(out, "quib_storage_free_bytes", "gauge", "Free space of each storage.");
    for (const StorageLine &st : s.storages)
        free_bytes.sample("storage", st.path,
                          static_cast<long long>(st.free_blocks) * kStorageBlockBytes);
    // Read from each storage's own flag, unlike quib_storage_keeps_documents, which follows the
    // common index; the two can differ.
    Family ready(out, "quib_storage_ready", "gauge", "1 when the storage is ready, else 0.");
    for (const StorageLine &st : s.storages) ready.sample("storage", st.path, st.ready ? 1LL : 0LL);
    append_index_state(out, s);

    Family group_requests(out, "quib_group_requests_total", "counter",
                          "Requests of each client group.");
    for (const GroupLine &g : m.groups) group_requests.sample("group", g.name, g.requests);
    Family group_bytes(out, "quib_group_sent_bytes_total", "counter",
                       "Bytes sent to the clients of each group.");
    for (const GroupLine &g : m.groups) group_bytes.sample("group", g.name, g.sent_bytes);

    Family peer_sent(out, "quib_peer_icp_queries_sent_total", "counter",
                     "ICP queries sent to each neighbour.");
    for (const PeerLine &p : s.peers) peer_sent.sample("peer", p.name, static_cast<long long>(p.queries_sent));
    Family peer_hits(out, "quib_peer_icp_hits_received_total", "counter",
                     "ICP hits received from each neighbour.");
    for (const PeerLine &p : s.peers) peer_hits.sample("peer", p.name, static_cast<long long>(p.hits_received));
    // The snapshot records the opposite, whether the neighbour is down, so the flag is turned
    // round here.
    Family peer_up(out, "quib_peer_up", "gauge", "1 when the neighbour is up, else 0.");
    for (const PeerLine &p : s.peers) peer_up.sample("peer", p.name, p.down ? 0LL : 1LL);

    // Without a pool these three families are left out altogether, headers included, so a reader
    // can tell "no pool" from "no idle workers".
    if (s.pool) {
        Family(out, "quib_worker_pool_idle", "gauge", "Idle workers of the client pool.")
            .sample(s.pool_idle);
        Family(out, "quib_worker_pool_max", "gauge", "Limit of the client pool.").sample(s.pool_max);
        Family(out, "quib_worker_pool_threads", "gauge", "Threads of the client pool, busy or idle.")
            .sample(s.pool_workers);
    }
    // A negative count stands for no figure and drops the family; 0 is still printed. The limit
    // below is handled alike.
    if (s.descriptors >= 0)
        Family(out, "quib_open_descriptors", "gauge", "Descriptors the process holds open.")
            .sample(static_cast<long long>(s.descriptors));
    if (s.descriptor_limit >= 0)
        Family(out, "quib_descriptor_limit", "gauge", "The process's descriptor limit.")
            .sample(static_cast<long long>(s.descriptor_limit));
    return out;
}

namespace {

// Called back by quib_visit_group_totals() with the vector given to it as arg. The name is copied
// into the GroupLine's string, so it must not be null.
void add_group(const char *name, long long requests, long long sent_bytes, void *arg) {
    static_cast<std::vector<GroupLine> *>(arg)->push_back({name, requests, sent_bytes});
}

}  // namespace

// The parts are read one after another under no common lock, so figures from different parts may
// be moments apart.
MetricsSnapshot take_metrics_snapshot() {
    MetricsSnapshot m;
    m.stat = take_stat_snapshot();
    quib_tag_count counts[32];
    // The loop needs n to be at most the 32 entries of the array; zero or a negative n leaves the
    // tag list empty.
    const int n = quib_access_counts(counts, 32);
    for (int i = 0; i < n; ++i)
        m.tags.push_back({counts[i].tag, counts[i].requests, counts[i].sent_bytes,
                          counts[i].received_bytes});
    quib_visit_group_totals(add_group, &m.groups);
    // Each row is locked only while its size is read. Other rows may change meanwhile, so the sum
    // is close but not the total of a single instant.
    for (url_row &row : url_table) {
        MutexLock g(row.size_lock);
        // Rows at zero or below are skipped: sizes 500, -20 and 300 add up to 800.
        if (row.size > 0) m.memory_bytes += row.size;
    }
    // Only the number itself is wanted, with no ordering against other data, so relaxed is enough;
    // it need not match the bytes summed above exactly.
    m.memory_objects = __atomic_load_n(&obj_number, __ATOMIC_RELAXED);
    return m;
}

}  // namespace qbctl
