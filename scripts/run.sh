#!/usr/bin/env bash
# Installs what is missing, builds quib and runs it in the foreground on the
# bundled configuration (port 3128, logs, pid file and control socket under
# ./var, where it runs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# A fresh build directory skips the unit tests (they need GoogleTest, which
# only the test command installs); an existing one keeps its settings.
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build >/dev/null
else
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_TESTS=OFF >/dev/null
fi
cmake --build build -j"$(nproc)"
mkdir -p var
# From var/, where the relative paths of the bundled configuration point.
cd var
# A storage file is formatted once, before the first start.
if [ ! -f storage0 ]; then
    ../build/quib -c ../etc/quib.cfg -z
fi
exec ../build/quib -c ../etc/quib.cfg "$@"
