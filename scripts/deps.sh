#!/usr/bin/env bash
# Installs everything quib needs to build, run and test on Debian 12.
# As root it uses apt-get; otherwise it lists what is missing and stops.
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config
            libdb5.3-dev libpcre2-dev libcrypt-dev)
TEST_PKGS=(libgtest-dev python3-pytest python3-pytest-xdist curl
           dnsmasq-base vsftpd python3-pyftpdlib squid nginx wrk wget
           man-db dpkg-dev clang libclang-rt-14-dev)

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--test" ] && want+=("${TEST_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "quib needs these Debian packages; install them as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
fi
