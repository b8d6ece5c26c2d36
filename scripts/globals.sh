#!/usr/bin/env bash
# Lists the core library's objects of static storage that can change: what
# lives in .data, .bss, .tdata or .tbss of the objects of a build (not
# .data.rel.ro, which is constant once relocated), one "layer/file: name" a
# line, and counts them, in all of src and in src/core, and the per-thread
# ones.  Usage: scripts/globals.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
objs=$(find "$build/src/CMakeFiles" -name '*.o' | sort)
if [ -z "$objs" ]; then
    echo "globals.sh: no objects under $build/src/CMakeFiles (build first)" >&2
    exit 1
fi
list=$(for o in $objs; do
    file="$(basename "$(dirname "$o")")/$(basename "$o" .o)"
    objdump -t -C "$o" | grep -P '( O \.(data|bss)\S*|\.(tdata|tbss))\t' | grep -v ' O \.data\.rel\.ro' |
        sed -E 's/^.*\t[0-9a-f]+ +(\.hidden +)?//' | sed "s|^|$file: |" || true
done | grep -vE ': \.|__tls_guard|guard variable|vtable|typeinfo|DW\.ref|__dso_handle|__asan|__odr_asan|__ubsan|std::__ioinit' || true)
echo "$list"
echo "---"
echo "mutable globals in src: $(grep -c . <<<"$list")"
echo "in src/core: $(grep -c '^core/' <<<"$list" || true)"
tls=$(for o in $objs; do objdump -t -C "$o" | grep -P '\.(tdata|tbss)\t' | grep -vE '__tls_guard| \.t(data|bss)$' || true; done | grep -c . || true)
echo "of them per thread (thread_local): $tls"
