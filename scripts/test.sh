#!/usr/bin/env bash
# Installs what is missing, builds quib twice (normal, and with AddressSanitizer
# + UndefinedBehaviorSanitizer) and runs every test against both builds, then
# gives every parser's fuzz harness a short run (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --test

jobs=$(nproc)
# The plain build is laid out for /usr, so the package test can package it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_TESTS=ON \
      -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIB_SANITIZE=ON -DQUIB_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# End-to-end tests run in parallel (each starts its own servers on free
# ports); at most 8 workers, at least 2.
workers=$(( jobs > 8 ? 8 : (jobs < 2 ? 2 : jobs) ))

status=0
for b in build build-asan; do
    echo "=== unit tests ($b)"
    (cd "$b" && ctest --output-on-failure -j"$jobs") || status=1
    if compgen -G "tests/e2e/test_*.py" >/dev/null; then
        echo "=== end-to-end tests ($b)"
        QUIB_BUILD="$PWD/$b" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" tests/e2e || status=1
    fi
done
./scripts/fuzz.sh || status=1

[ $status -eq 0 ] && echo "=== all tests passed" || echo "=== some tests FAILED"
exit $status
