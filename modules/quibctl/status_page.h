// The status page of the metrics listener (GET /status): one HTML page,
// nothing fetched from elsewhere, with the figures an operator looks at
// first and inline SVG charts of the last hour.  It reloads itself.
#pragma once

#include <string>
#include <vector>

#include "metrics.h"
#include "status_chart.h"
#include "status_history.h"

namespace qbctl {

struct StatusView {
    MetricsSnapshot           metrics;
    StatusSample              now;          // the live figures, drawn after the history
    std::vector<StatusSample> history;      // the last hour, oldest first
    long long                 mem_max = 0, lo_mark = 0, hi_mark = 0;   // bytes
    int                       disk_low_free = 0, disk_ok_free = 0;     // percent
    int                       workers = 0;            // threads of the worker pool
    int                       descriptors = -1;       // open now; -1 unknown
    long long                 descriptor_limit = -1;  // soft limit; -1 unknown
    int                       refresh = 30;           // seconds between reloads
};

// Everything the page shows, as it is now.
StatusView take_status_view(int refresh);

std::string format_status_page(const StatusView &v);

}  // namespace qbctl
