// The statistics reports of "stat" (text) and "htmlstat" (HTML), formatted
// from a snapshot of the server's state so that no lock is held while the
// text is built or sent.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qbctl {

struct StatCounters {
    int      clients = 0;
    int      requests = 0;
    int      hits = 0;
    int      icp_requests = 0;
    int      requests_last_min = 0;
    int      hits_last_min = 0;
    int      icp_last_min = 0;
    unsigned peak_requests_min = 0;
    unsigned peak_icp_min = 0;
    unsigned peak_clients = 0;
    int      drops_min = 0;
    int      drops = 0;
};

struct StorageLine {
    std::string path;
    int64_t     size = 0;           // configured bytes; negative for an automatic size
    unsigned    total_blocks = 0;
    unsigned    free_blocks = 0;
    bool        ready = false;
    int         fd = -1;
};

struct ModuleLine {
    std::string name;
    std::string info;
    int         type = 0;
};

struct PeerLine {
    std::string name;
    int         http_port = 0;
    int         icp_port = 0;
    int         type = 0;           // PEER_PARENT, PEER_SIBLING, other
    int         queries_sent = 0;
    int         answers_received = 0;
    int         hits_received = 0;
    int         queries_received = 0;
    int         hits_sent = 0;
    bool        down = false;
};

struct StatSnapshot {
    StatCounters stat;
    time_t       now = 0;
    time_t       start_time = 0;    // 0 until the statistics thread ran
    std::string  version;
    int          clients_number = 0;
    bool         pool = false;      // a worker pool limit is set
    int          pool_idle = 0;
    int          pool_max = 0;
    int          pool_workers = 0;  // threads of the pool, busy or idle
    long         descriptors = -1;  // open now (-1: unknown)
    long         descriptor_limit = -1;
    std::string  disk_state;
    // The storage index (storage_index_state): without it the storages keep
    // nothing, which the reports say beside each storage.
    int          index_state = 0;
    std::string  index_text;
    std::vector<StorageLine> storages;
    std::vector<ModuleLine>  modules;
    std::vector<PeerLine>    peers;
};

std::string format_text_report(const StatSnapshot &s);
// refresh: seconds of the refresh header, 0 for none.
std::string format_html_report(const StatSnapshot &s, int refresh);

// The "Index" value of a storage in the reports: "OPEN", or why nothing is
// kept.
std::string index_label(const StatSnapshot &s);

// Labels of the module types in the reports (the HTML one spells type 3
// its own way).
const char *module_type_label(int type, bool html);

// printf into a growing string.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qbctl
