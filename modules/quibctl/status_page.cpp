/*
 * Collects the server's live figures into a StatusView and renders that view as a single HTML
 * page. take_status_view does the collecting: the metrics snapshot fixes the time, a sample for
 * that time is offered to the shared history, and the last hour is then read back.
 * format_status_page takes the finished view and appends head, cards, charts and tables in page
 * order to one string, which the section helpers receive by reference. Values that could not be
 * determined keep their StatusView defaults, and the rendering code tests for those.
 */
#include "status_page.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "locks.h"
#include "quib/quib.h"
#include "report.h"
#include "status_text.h"

namespace qbctl {

namespace {

// A whole of zero or less gives "0.0 %" instead of a division by zero, as for the hit ratio before
// the first request; 1 of 3 gives "33.3 %".
std::string percent_text(long long part, long long whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", whole > 0 ? 100.0 * static_cast<double>(part) / whole : 0.0);
    return text;
}

// Each remainder feeds the next smaller unit and leftover seconds are dropped: 93784 gives "1d 2h
// 3m".
std::string uptime_text(long long s) {
    char text[64];
    std::snprintf(text, sizeof text, "%lldd %lldh %lldm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
    return text;
}

// A figure with its caption and a line under it.
void card(std::string &out, const std::string &title, const std::string &value, const std::string &note) {
    out += "<div class=\"card\"><h3>" + esc(title) + "</h3><p class=\"big\">" + esc(value) + "</p>";
    // Unlike title and value, the note goes in unescaped, because callers pass markup such as a
    // meter() bar. A caller must escape any outside text it puts there.
    if (!note.empty()) out += "<p>" + note + "</p>";
    out += "</div>\n";
}

// A bar of `value` out of `max`, the marks drawn as ticks on it.
std::string meter(long long value, long long max, long long low, long long high) {
    // Without a positive maximum there is no scale, so the caller's cell or note simply gets no
    // bar.
    if (max <= 0) return "";
    // Marks and value are cut to max so that they stay on the bar, while the text keeps the real
    // share: 150 of 100 draws a full bar but reads "150.0 %". An optimum of 0 makes low values the
    // good end, so browsers change the colour as the value passes low and then high.
    std::string out;
    // The text inside is for browsers that draw no bar.
    appendf(out, "<meter min=\"0\" max=\"%lld\" low=\"%lld\" high=\"%lld\" optimum=\"0\" value=\"%lld\">%s</meter>",
            max, std::min(low, max), std::min(high, max), std::min(value, max), percent_text(value, max).c_str());
    return out;
}

// A count over an interval as a rate per minute; the minute under way
// (the live point) counts as a whole one, so that its first seconds do not
// stand for a rush.
double per_minute(long long delta, time_t dt) {
    // 30 requests in 120 seconds give 15 per minute; 5 requests in the first 10 seconds give 5,
    // not 30.
    const double minutes = std::max(static_cast<double>(dt), 60.0) / 60.0;
    // A counter that went backwards counts as no activity rather than a negative rate.
    return static_cast<double>(delta < 0 ? 0 : delta) / minutes;
}

const char *peer_type(int type) {
    return type == PEER_PARENT ? "parent" : type == PEER_SIBLING ? "sibling" : "unknown";
}

void charts(std::string &out, const StatusView &v) {
    std::vector<StatusSample> points = v.history;
    // The live sample was offered to the history before it was read, so it may already be the last
    // point; adding it again would give two points at the same time.
    if (points.empty() || points.back().at < v.now.at) points.push_back(v.now);
    // Levels at every point; rates between neighbours, drawn at the later one.
    std::vector<time_t> at, between;
    std::vector<double> memory, clients, high, requests, hits, ratio, cache, origin;
    for (size_t i = 0; i < points.size(); ++i) {
        const StatusSample &p = points[i];
        at.push_back(p.at);
        memory.push_back(static_cast<double>(p.memory_bytes));
        // The mark is one number, repeated for each point so that it draws as a level line as long
        // as the memory series.
        high.push_back(static_cast<double>(v.hi_mark));
        clients.push_back(static_cast<double>(p.clients));
        // The first point has no predecessor, so `between` and the rate series are one shorter
        // than `at`. Each series must be drawn with the time list it was filled alongside.
        if (i == 0) continue;
        const StatusSample &q = points[i - 1];
        const time_t dt = p.at - q.at;
        between.push_back(p.at);
        requests.push_back(per_minute(p.requests - q.requests, dt));
        hits.push_back(per_minute(p.hits - q.hits, dt));
        const long long dr = p.requests - q.requests, dh = p.hits - q.hits;
        // This is the ratio within the interval, not since the start: 40 more hits in 50 more
        // requests give 80. An interval without requests is drawn as 0.
        ratio.push_back(dr > 0 ? 100.0 * static_cast<double>(std::max(dh, 0LL)) / static_cast<double>(dr) : 0.0);
        cache.push_back(per_minute(p.cache_bytes - q.cache_bytes, dt));
        origin.push_back(per_minute(p.origin_bytes - q.origin_bytes, dt));
    }
    out += "<h2>The last hour</h2>\n<div class=\"grid\">\n";
    out += svg_chart("Requests per minute", "", v.now.at, between,
                     {{"requests", "#2a6fdb", requests}, {"hits", "#1b9e4b", hits}});
    out += svg_chart("Hit ratio", "%", v.now.at, between, {{"hits of requests", "#1b9e4b", ratio}});
    out += svg_chart("Bytes sent per minute", "B", v.now.at, between,
                     {{"from the cache", "#1b9e4b", cache}, {"from origins", "#d9822b", origin}});
    out += svg_chart("Memory in use", "B", v.now.at, at,
                     {{"documents", "#7b4fd6", memory}, {"high mark", "#c0392b", high}});
    out += svg_chart("Clients", "", v.now.at, at, {{"connections", "#2a6fdb", clients}});
    out += "</div>\n";
}

void storages_table(std::string &out, const StatusView &v) {
    const StatSnapshot &s = v.metrics.stat;
    out += "<h2>Storages</h2>\n";
    if (s.storages.empty()) {
        out += "<p>No storage: documents are kept in memory only.</p>\n";
        return;
    }
    out += "<table><tr><th>Storage</th><th>Use</th><th>Used</th><th>Free</th><th>State</th><th>Index</th></tr>\n";
    for (const StorageLine &st : s.storages) {
        // Sizes are counted in blocks of 4096 bytes; the cast comes before the multiplication so
        // that the product is formed in long long.
        const long long total = static_cast<long long>(st.total_blocks) * 4096;
        const long long free_bytes = static_cast<long long>(st.free_blocks) * 4096;
        // The bar shows used space while the marks are free percentages, so they swap ends: with
        // disk_ok_free 10 and disk_low_free 5, the low tick is at 90 % of the total and the high
        // one at 95 %. The index column comes from the whole snapshot and is the same in each row.
        const long long used = total - free_bytes;
        // The cleanup marks are kept-free percentages: used above 100 - low
        // is where removal begins.
        out += "<tr><td>" + esc(st.path) + "</td><td>" +
               meter(used, total, total / 100 * (100 - v.disk_ok_free), total / 100 * (100 - v.disk_low_free)) +
               "</td><td>" + bytes_text(static_cast<double>(used)) + " of " + bytes_text(static_cast<double>(total)) +
               "</td><td>" + percent_text(free_bytes, total) + "</td><td class=\"" + (st.ready ? "up" : "down") +
               "\">" + (st.ready ? "ready" : "not ready") + "</td><td class=\"" +
               (s.index_state == STORAGE_INDEX_OPEN ? "up" : "down") + "\">" + esc(index_label(s)) + "</td></tr>\n";
    }
    out += "</table>\n";
    char marks[160];
    std::snprintf(marks, sizeof marks, "<p>Cleanup keeps %d %% to %d %% of each storage free.</p>\n",
                  v.disk_low_free, v.disk_ok_free);
    out += marks;
}

void peers_table(std::string &out, const StatusView &v) {
    const StatSnapshot &s = v.metrics.stat;
    out += "<h2>Peers</h2>\n";
    if (s.peers.empty()) {
        out += "<p>No neighbour caches configured.</p>\n";
        return;
    }
    out += "<table><tr><th>Peer</th><th>Type</th><th>State</th><th>Queries sent</th><th>Hits received</th>"
           "<th>Queries received</th><th>Hits sent</th></tr>\n";
    for (const PeerLine &p : s.peers) {
        // The string returned by esc() lives until the end of the full statement, so its c_str()
        // stays valid during the call.
        appendf(out,
                "<tr><td>%s</td><td>%s</td><td class=\"%s\">%s</td><td>%d</td><td>%d</td><td>%d</td><td>%d</td></tr>\n",
                esc(p.name).c_str(), peer_type(p.type), p.down ? "down" : "up", p.down ? "down" : "up",
                p.queries_sent, p.hits_received, p.queries_received, p.hits_sent);
    }
    out += "</table>\n";
}

void figures(std::string &out, const StatusView &v) {
    const StatSnapshot &s = v.metrics.stat;
    out += "<div class=\"grid\">\n";
    card(out, "Requests", std::to_string(s.stat.requests),
         number_text(s.stat.requests_last_min) + " in the last full minute");
    card(out, "Hit ratio", percent_text(s.stat.hits, s.stat.requests),
         percent_text(s.stat.hits_last_min, s.stat.requests_last_min) + " in the last full minute");
    card(out, "Bytes sent", bytes_text(static_cast<double>(v.now.cache_bytes + v.now.origin_bytes)),
         bytes_text(static_cast<double>(v.now.cache_bytes)) + " from the cache, " +
             bytes_text(static_cast<double>(v.now.origin_bytes)) + " from origins");
    card(out, "Memory", bytes_text(static_cast<double>(v.now.memory_bytes)),
         meter(v.now.memory_bytes, v.mem_max, v.lo_mark, v.hi_mark) + "<br>low mark " +
             bytes_text(static_cast<double>(v.lo_mark)) + ", high mark " +
             bytes_text(static_cast<double>(v.hi_mark)) + ", most " + bytes_text(static_cast<double>(v.mem_max)) +
             "; " + std::to_string(v.metrics.memory_objects) + " documents");
    card(out, "Clients", std::to_string(s.clients_number), "most " + std::to_string(s.stat.peak_clients));
    // Without a pool each client has its own thread, so there are no idle or maximum figures to
    // show.
    if (s.pool)
        card(out, "Workers", std::to_string(v.workers) + " threads",
             std::to_string(s.pool_idle) + " idle; at most " + std::to_string(s.pool_max));
    else
        card(out, "Workers", "a thread per client", "no worker pool limit is set");
    // A count of -1 means the descriptors could not be listed, and the card is left out. If only
    // the limit is unknown, the note is empty and the count stands alone. A limit of 1024 puts the
    // ticks at 512 and 918.
    if (v.descriptors >= 0)
        card(out, "Descriptors", std::to_string(v.descriptors),
             v.descriptor_limit >= 0 ? meter(v.descriptors, v.descriptor_limit, v.descriptor_limit / 2,
                                             v.descriptor_limit / 10 * 9) +
                                           " of " + std::to_string(v.descriptor_limit)
                                     : std::string());
    out += "</div>\n";
}

// The class names up, down, big, card and grid are written out by the functions above, so a rename
// has to be made in both places.
constexpr const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "h1{font-size:20px;margin:.2em 0}h2{font-size:16px;margin:1.2em 0 .4em}"
    "h3{font-size:13px;margin:0;color:#555;font-weight:normal}"
    ".grid{display:flex;flex-wrap:wrap;gap:12px}"
    ".card{border:1px solid #ccc;border-radius:6px;padding:8px 12px;min-width:13em}"
    ".card p{margin:.2em 0}.big{font-size:22px;font-weight:bold}"
    "figure{margin:0;border:1px solid #ccc;border-radius:6px;padding:4px}"
    "table{border-collapse:collapse}td,th{padding:2px 10px;text-align:left;border-bottom:1px solid #eee}"
    ".up{color:#1b7e3b}.down{color:#c0392b;font-weight:bold}meter{width:10em}";

}  // namespace

std::string format_status_page(const StatusView &v) {
    const StatSnapshot &s = v.metrics.stat;
    std::string out;
    // Only a starting capacity to save reallocations; a longer page still grows the string.
    out.reserve(24000);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // A refresh of zero or less falls back to 30; the sentence under the heading repeats this test
    // and must agree with it.
    appendf(out, "<meta http-equiv=\"refresh\" content=\"%d\">\n", v.refresh > 0 ? v.refresh : 30);
    // No request for a site icon: the page needs nothing else.
    out += "<link rel=\"icon\" href=\"data:,\">\n<title>quib status</title>\n<style>";
    out += kStyle;
    out += "</style>\n</head><body>\n";
    // Starts empty so that a failed time conversion prints nothing instead of uninitialised bytes.
    char when[64] = "";
    struct tm tm{};
    const time_t now = v.now.at;
    if (gmtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // A start time of zero counts as unset and shows no uptime, rather than the time since 1970.
    out += "<h1>quib " + esc(s.version) + "</h1>\n<p>Up " +
           uptime_text(s.start_time ? static_cast<long long>(s.now - s.start_time) : 0) + "; figures of " + when +
           "; this page reloads every " + std::to_string(v.refresh > 0 ? v.refresh : 30) + " seconds.</p>\n";
    if (!s.disk_state.empty()) out += "<p>Storages: " + esc(s.disk_state) + "</p>\n";
    figures(out, v);
    charts(out, v);
    storages_table(out, v);
    peers_table(out, v);
    out += "</body></html>\n";
    return out;
}

StatusView take_status_view(int refresh) {
    StatusView v;
    v.refresh = refresh;
    v.metrics = take_metrics_snapshot();
    v.now = take_status_sample(v.metrics.stat.now);
    // Offering comes before reading the last hour, so the history returned can already include
    // this sample.
    status_history().offer(v.now);
    v.history = status_history().last_hour(v.now.at);
    struct quib_cache_marks marks{};
    quib_get_cache_marks(&marks);
    v.mem_max = marks.mem_max;
    v.lo_mark = marks.lo_mark;
    v.hi_mark = marks.hi_mark;
    v.disk_low_free = marks.disk_low_free;
    v.disk_ok_free = marks.disk_ok_free;
    // Where /proc cannot be opened, descriptors stays -1. Names starting with a dot are the
    // directory links, not descriptors.
    if (DIR *d = opendir("/proc/self/fd")) {
        int n = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        // Reading the directory holds one descriptor open, which lists itself: 13 entries mean 12
        // in use.
        v.descriptors = n - 1;  // the listing's own
    }
    // The counter is read under the queue's mutex, which is released at the end of this block.
    if (v.metrics.stat.pool && wq.valid == WORKQ_VALID) {
        MutexLock g(wq.mutex);
        v.workers = wq.counter;
    }
    rlimit lim{};
    // An unlimited or unreadable limit leaves -1, so the page shows the count without a bar.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        v.descriptor_limit = static_cast<long long>(lim.rlim_cur);
    return v;
}

}  // namespace qbctl
