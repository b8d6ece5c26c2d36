// Lookups of one name shared by every request that wants it at the same
// time, and failures remembered for a while, so that a flood of requests
// for one name (a dead one above all) costs one lookup.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quib::dns {

// The result of looking a name up: an address of 4 or 16 bytes, or none.
struct LookupResult {
    bool found = false;
    unsigned char address[16] = {};
};

// Runs lookup() for key unless a lookup of key is in flight (the caller
// then waits for its result, at most until `until`) or failed less than
// negative_ttl seconds ago (no result at once).
LookupResult shared_lookup(const std::string &key, int negative_ttl,
                           std::chrono::steady_clock::time_point until,
                           const std::function<LookupResult()> &lookup);

// Forgets remembered failures (a reconfiguration may bring other servers).
void forget_failed_lookups();

// Lookups started since the process began (tests count them).
unsigned long lookups_started();

}  // namespace quib::dns
