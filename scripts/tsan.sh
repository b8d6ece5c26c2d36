#!/usr/bin/env bash
# Builds quib with ThreadSanitizer in build-tsan and runs the unit tests and
# the end-to-end tests against it.  Run by hand; not part of test.sh.
# Known races reported to their owners are suppressed (tests/tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIB_TSAN=ON -DQUIB_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs"

export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
status=0
echo "=== unit tests (build-tsan)"
(cd build-tsan && ctest --output-on-failure -j"$jobs") || status=1
echo "=== end-to-end tests (build-tsan)"
QUIB_BUILD="$PWD/build-tsan" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" || status=1
[ $status -eq 0 ] && echo "=== all tests passed under ThreadSanitizer" || echo "=== some tests FAILED under ThreadSanitizer"
exit $status
