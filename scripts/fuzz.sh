#!/usr/bin/env bash
# A bounded fuzz run of every harness in fuzz/, all at once: builds them with
# clang into build-fuzz and runs each for QUIB_FUZZ_SECONDS (default 30) from
# its seeds and the corpus kept in build-fuzz/corpus.  Fails when a harness
# finds a crash, a sanitizer report or a leak; the input that did it is left
# in build-fuzz/ as crash-*, leak-* or timeout-*.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
    echo "=== fuzz run skipped: clang is not installed (scripts/deps.sh --test installs it)"
    exit 0
fi

seconds=${QUIB_FUZZ_SECONDS:-30}
echo "=== fuzz run (${seconds} s per harness)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUIB_FUZZ=ON -DQUIB_TESTS=OFF >/dev/null
harnesses=()
for src in fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j"$(nproc)" --target "${harnesses[@]}"

pids=()
for name in "${harnesses[@]}"; do
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=fuzz/seeds/${name#fuzz_}
    [ -d "$seeds" ] || seeds=
    build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix=build-fuzz/"$name"- "$corpus" $seeds >build-fuzz/"$name".log 2>&1 &
    pids+=($!)
done

status=0
for i in "${!harnesses[@]}"; do
    name=${harnesses[$i]}
    if wait "${pids[$i]}"; then
        echo "$name: $(grep -o 'Done [0-9]* runs' build-fuzz/"$name".log | tail -1 || true)"
    else
        echo "$name: FAILED"
        tail -n 40 build-fuzz/"$name".log
        status=1
    fi
done
exit $status
