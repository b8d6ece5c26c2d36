// Requests per second counted per group for the maxreqrate limit.
#pragma once

#include <time.h>

struct group;

namespace quib {

// Adds one request to the group's count for the second `now` and returns
// the count of that second.
int count_group_request(const group *g, time_t now);

}  // namespace quib
