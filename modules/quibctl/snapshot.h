// Copies of the server's state for the reports, taken under the locks that
// guard each part and released before anything is formatted or sent.
#pragma once

#include <string_view>
#include <vector>

#include "report.h"
#include "request_list.h"

namespace qbctl {

StatSnapshot take_stat_snapshot();

// The active requests that pass the filters, in row order.
std::vector<RequestView> take_request_views(const std::vector<RequestFilter> &filters, time_t now);

}  // namespace qbctl
