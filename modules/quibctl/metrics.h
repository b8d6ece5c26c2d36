// The statistics of the control report in the Prometheus text format
// (version 0.0.4), served by the module's metrics listener for GET /metrics.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace qbctl {

struct TagLine {
    std::string        tag;
    unsigned long long requests = 0;
    unsigned long long sent_bytes = 0;
    unsigned long long received_bytes = 0;
};

struct GroupLine {
    std::string name;
    long long   requests = 0;
    long long   sent_bytes = 0;
};

// What the text report shows plus the figures only the metrics carry.
struct MetricsSnapshot {
    StatSnapshot           stat;
    std::vector<TagLine>   tags;
    std::vector<GroupLine> groups;
    long long              memory_bytes = 0;   // charged to the memory cache
    int                    memory_objects = 0;
};

MetricsSnapshot take_metrics_snapshot();

// Every family with its "# HELP" and "# TYPE" lines; counters end in _total.
std::string format_metrics(const MetricsSnapshot &m);

// A label value with \, " and newline escaped as the format asks.
std::string escape_label_value(const std::string &value);

}  // namespace qbctl
