/*
 * Turns a StatSnapshot into the plain text or the HTML statistics report. Each formatter first has
 * figures_of derive the uptime, rates and percentages, then appends section after section to one
 * string through appendf. The general part and the peers go through Row lists that both reports
 * share, so a changed label or value there shows in both. Storages and modules are written out
 * separately in each formatter, so a change to them has to be made twice. The work uses the
 * snapshot passed in and takes no lock.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>

#include "quib/config.h"

namespace qbctl {

// Formats into a stack buffer first, and a second time straight into the string when the text does
// not fit. vsnprintf returns the full length even when it cuts the text, so 255 characters take
// the short way and 256 the long one. A negative result leaves out unchanged. No argument may
// point into out, because growing it can move its buffer before the second pass reads the
// arguments.
void appendf(std::string &out, const char *format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The first vsnprintf uses up ap, so the copy for a second pass has to be made before it.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        size_t at = out.size();
        // vsnprintf also writes a closing NUL, so the string grows by one more than the text and
        // the last resize drops it again. With 10 characters present and n = 300 it goes to 311,
        // then to 310.
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Every index state other than STORAGE_INDEX_OPEN gives the NONE form, with the snapshot's
// index_text as the reason.
std::string index_label(const StatSnapshot &s) {
    if (s.index_state == STORAGE_INDEX_OPEN) return "OPEN";
    return "NONE (" + s.index_text + ": nothing is kept)";
}

// A type outside 1 to 9 gives "Unknown", so the result is never null and can go straight to a %s.
const char *module_type_label(int type, bool html) {
    switch (type) {
    case 1: return "Log recording";
    case 2: return "Error reporting";
    case 3: return html ? "Auhtentication" : "Authentication";
    case 4: return "Output handling";
    case 5: return "URL redirector";
    case 6: return "Independent port listener";
    case 7: return "Document headers check";
    case 8: return "Document body begins";
    case 9: return "DB Interface";
    default: return "Unknown";
    }
}

namespace {

// Every figure of the general part, computed once for both reports.
struct Figures {
    int    uptime = 0;
    double cur_req_rate = 0, max_req_rate = 0, tot_req_rate = 0;
    double cur_hit_rate = 0, tot_hit_rate = 0;
    bool   show_drops = false;
    double cur_drop_rate = 0;
    double cur_icp_rate = 0, max_icp_rate = 0;
    std::string last_update;   // ctime form, with its newline
};

Figures figures_of(const StatSnapshot &s) {
    Figures f;
    const StatCounters &c = s.stat;
    // The uptime stays 0 while the start time is unset or not yet in the past. The total request
    // rate relies on this to avoid dividing by zero or showing a negative rate.
    if (s.start_time != 0 && s.now > s.start_time) f.uptime = static_cast<int>(s.now - s.start_time);
    // Counts per minute become rates per second: 90 requests in the last minute show as 1.50
    // req/sec.
    f.cur_req_rate = c.requests_last_min / 60.0;
    f.max_req_rate = c.peak_requests_min / 60.0;
    f.tot_req_rate = f.uptime > 0 ? static_cast<double>(c.requests) / f.uptime : 0.0;
    // Multiplying by 100.0 before the division keeps the fraction that integer division would
    // lose: 45 hits of 60 requests give 75.00. Without requests the rate is 0 rather than a
    // division by zero.
    f.cur_hit_rate = c.requests_last_min ? c.hits_last_min * 100.0 / c.requests_last_min : 0.0;
    f.tot_hit_rate = c.requests ? c.hits * 100.0 / c.requests : 0.0;
    f.show_drops = c.drops_min > 0 || c.drops > 0;
    f.cur_drop_rate = c.drops_min / 60.0;
    f.cur_icp_rate = c.icp_last_min / 60.0;
    f.max_icp_rate = c.peak_icp_min / 60.0;
    char buf[64];
    time_t now = s.now;
    // The fallback is a bare newline because rows print their values as they are, and each value
    // must end its own line.
    f.last_update = ctime_r(&now, buf) ? buf : "\n";
    return f;
}

// A configured size is in bytes. A negative one means automatic, and the size then comes from the
// block count at 4 KB a block: 25600 blocks give 100 MB.
double storage_megabytes(const StorageLine &st) {
    return st.size >= 0 ? st.size / 1048576.0 : st.total_blocks * 4 / 1024.0;
}

// The floating constant makes the whole product floating, so a large block count does not wrap in
// unsigned arithmetic. 256 free blocks give 1.00 MB.
double free_megabytes(const StorageLine &st) { return st.free_blocks * 4096.0 / 1048576.0; }

// A storage with no blocks counted yet shows 0 % instead of dividing by zero.
double free_percent(const StorageLine &st) {
    return st.free_blocks && st.total_blocks ? st.free_blocks * 100.0 / st.total_blocks : 0.0;
}

// Gives 0 when either number is 0, so a peer that has exchanged nothing yet needs no special case.
// 25 of 200 gives 12.5.
double percent(int part, int whole) { return part && whole ? part * 100.0 / whole : 0.0; }

const char *peer_type(int type) {
    switch (type) {
    case PEER_PARENT:  return "PARENT";
    case PEER_SIBLING: return "SIBLING";
    default:           return "UNKNOWN";
    }
}

// These three split one number of seconds, each taking the remainder of the next larger unit.
// 93784 seconds are 1 day, 2 hours and 3 minutes; the 4 seconds left over are not shown.
int days(int t) { return t / 86400; }
int hours(int t) { return (t % 86400) / 3600; }
int minutes(int t) { return (t % 3600) / 60; }

// One line of a report part: a label and its value text (with its line
// end), shown in both reports.
struct Row {
    enum class Look { Plain, Top, Bold };  // how the HTML report sets the line
    const char *label;
    std::string value;
    Look look = Look::Plain;
};

// The arguments pass on to a C variadic function, so strings must be given as c_str(). The format
// is a variable here, which keeps the compiler from checking it against the arguments; callers
// have to match them by hand.
template <typename... Args> std::string text_of(const char *format, Args... args) {
    std::string out;
    appendf(out, format, args...);
    return out;
}

// The general part, up to the ICP rate.
std::vector<Row> general_rows(const StatSnapshot &s, const Figures &f) {
    const StatCounters &c = s.stat;
    std::vector<Row> rows;
    rows.push_back({"Version", s.version + "\n", Row::Look::Top});
    rows.push_back({"Uptime", text_of("%dsec, (%dday(s), %dhour(s), %dmin(s))\n", f.uptime, days(f.uptime),
                                      hours(f.uptime), minutes(f.uptime))});
    rows.push_back({"Last update", f.last_update});
    // The peak is unsigned in the counters and is cast to suit %d.
    rows.push_back({"Clients", text_of("%d (max: %d)\n", s.clients_number, static_cast<int>(c.peak_clients))});
    rows.push_back({"HTTP requests", text_of("%d\n", c.requests)});
    rows.push_back({"ICP  requests", text_of("%d\n", c.icp_requests)});
    rows.push_back({"Total hits", text_of("%d\n", c.hits)});
    if (s.pool)
        rows.push_back({"Thread pool", text_of("%d ready to serve (out of %d max)\n", s.pool_idle, s.pool_max)});
    // A negative count means that the descriptors could not be counted, and the row is then left
    // out.
    if (s.descriptors >= 0)
        rows.push_back({"Descriptors", text_of("%ld in use (limit %ld)\n", s.descriptors, s.descriptor_limit)});
    rows.push_back({"Curr.req.rate", text_of("%.2f req/sec (max: %.2f)\n", f.cur_req_rate, f.max_req_rate)});
    rows.push_back({"Tot.req.rate", text_of("%.2f req/sec\n", f.tot_req_rate)});
    rows.push_back({"Curr.hit.rate", text_of("%.2f %%\n", f.cur_hit_rate)});
    rows.push_back({"Tot.hit.rate", text_of("%.2f %%\n", f.tot_hit_rate)});
    if (f.show_drops) {
        rows.push_back({"Cur.drop.rate", text_of("%.2f %%\n", f.cur_drop_rate)});
        rows.push_back({"Tot. drops", text_of("%d\n", c.drops)});
    }
    rows.push_back({"Curr.icp.rate", text_of("%.2f req/sec (max: %.2f)\n", f.cur_icp_rate, f.max_icp_rate)});
    return rows;
}

// Each percentage has its own base: hits received are measured against the answers from the peer,
// hits sent against the queries it made.
std::vector<Row> peer_rows(const PeerLine &p) {
    return {
        {"Name", text_of("%s %d %d\n", p.name.c_str(), p.http_port, p.icp_port), Row::Look::Bold},
        {"Type", text_of("%s\n", peer_type(p.type))},
        {"Req. sent", text_of("%d\n", p.queries_sent)},
        {"Answ. recvd", text_of("%d\n", p.answers_received)},
        {"Hits recvd", text_of("%d (%.2f %%)\n", p.hits_received, percent(p.hits_received, p.answers_received))},
        {"Reqs recvd", text_of("%d\n", p.queries_received)},
        {"Hits sent", text_of("%d (%.2f %%)\n", p.hits_sent, percent(p.hits_sent, p.queries_received))},
        {"Status", text_of("%s\n", p.down ? "DOWN" : "UP")},
    };
}

void add_text_rows(std::string &out, const std::vector<Row> &rows) {
    // Labels are padded to 13 columns, the length of "Curr.req.rate"; a longer label would push
    // its colon out of line. The value brings its own newline.
    for (const Row &r : rows) appendf(out, "%-13s: %s", r.label, r.value.c_str());
}

// The look of a row matters here alone; the text report ignores it. Cells and rows are left open,
// since HTML lets the next one end them.
void add_html_rows(std::string &out, const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        switch (r.look) {
        case Row::Look::Top:  appendf(out, "<tr><td valign=top>%s<td>%s", r.label, r.value.c_str()); break;
        case Row::Look::Bold: appendf(out, "<tr><td><b>%s<td><b>%s", r.label, r.value.c_str()); break;
        default:              appendf(out, "<tr><td>%s<td>%s", r.label, r.value.c_str()); break;
        }
    }
}

}  // namespace

// The section markers are printed even when a list is empty, so a server without storages or peers
// still gives every heading and end line.
std::string format_text_report(const StatSnapshot &s) {
    const Figures f = figures_of(s);
    std::string out;
    out += "## --  General info   --\n";
    add_text_rows(out, general_rows(s, f));

    out += "## --    storages     --\n";
    appendf(out, "Disks msg    : %s\n", s.disk_state.c_str());
    for (const StorageLine &st : s.storages) {
        appendf(out, "Storage      : %s\n", st.path.c_str());
        appendf(out, "Size         : %.2f MB\n", storage_megabytes(st));
        appendf(out, "Free blks    : %d blks (%.2fMb) %.2f %%\n", static_cast<int>(st.free_blocks),
                free_megabytes(st), free_percent(st));
        appendf(out, "State        : %s\n", st.ready ? "READY" : "NOT_READY");
        // Only where it stops the storage from keeping anything.
        if (s.index_state != STORAGE_INDEX_OPEN) appendf(out, "Index        : %s\n", index_label(s).c_str());
        appendf(out, "Fileno       : %d\n", st.fd);
    }
    out += "## -- end of storages --\n";

    out += "## --     modules     --\n";
    for (const ModuleLine &m : s.modules)
        appendf(out, "%-13s %s (%s)\n", m.name.c_str(), m.info.c_str(), module_type_label(m.type, false));
    out += "## -- end of modules  --\n";

    out += "## --    icp peers    --\n";
    for (const PeerLine &p : s.peers) {
        add_text_rows(out, peer_rows(p));
    }
    out += "## -- end of icp peers--\n";
    return out;
}

std::string format_html_report(const StatSnapshot &s, int refresh) {
    const Figures f = figures_of(s);
    std::string out;
    out += "<html><title>Quib stat</title>\n";
    // The refresh line goes out before the body because it belongs to the head of the page.
    if (refresh != 0) appendf(out, "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"%d\">\n", refresh);
    out += "<body bgcolor=white><table><tr bgcolor=blue><td><font color=yellow>General Info<td>&nbsp</font>\n";
    add_html_rows(out, general_rows(s, f));

    out += "<tr bgcolor=blue><td><font color=yellow>Storages</font><td>&nbsp\n";
    appendf(out, "<tr><td>Disks msg<td>%s\n", s.disk_state.c_str());
    for (const StorageLine &st : s.storages) {
        appendf(out, "<tr><td><b>Storage<td><b>%s\n", st.path.c_str());
        // Unlike the text report, this one also names the block count of a storage with an
        // automatic size, and shows megabytes alone for a configured size.
        if (st.size >= 0)
            appendf(out, "<tr><td>Size<td>%.2f MB\n", storage_megabytes(st));
        else
            appendf(out, "<tr><td>Size<td>%d blks (%.2f MB)\n", static_cast<int>(st.total_blocks),
                    storage_megabytes(st));
        appendf(out, "<tr><td>Free blks<td>%d blks (%.2fMb) %.2f %%\n", static_cast<int>(st.free_blocks),
                free_megabytes(st), free_percent(st));
        appendf(out, "<tr><td>State<td>%s\n", st.ready ? "READY" : "<font color=red>NOT_READY</font>");
        if (s.index_state != STORAGE_INDEX_OPEN)
            appendf(out, "<tr><td>Index<td><font color=red>%s</font>\n", index_label(s).c_str());
        appendf(out, "<tr><td>Fileno<td>%d\n", st.fd);
    }

    out += "<tr bgcolor=blue><td><font color=yellow>Module</font><td><font color=yellow>Type</font>\n";
    for (const ModuleLine &m : s.modules)
        appendf(out, "<tr><td>%-13s<td>%s (%s)\n", m.name.c_str(), m.info.c_str(), module_type_label(m.type, true));

    out += "<tr bgcolor=blue><td><font color=yellow>icp peers</font><td><font color=yellow>&nbsp</font>";
    for (const PeerLine &p : s.peers) {
        add_html_rows(out, peer_rows(p));
    }
    out += "</table></body></html>\n";
    return out;
}

}  // namespace qbctl
