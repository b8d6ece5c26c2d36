#!/usr/bin/env bash
# Installs everything quib needs to build, run and test on Debian 12.
# As root it uses apt-get; otherwise it lists what is missing and stops.
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config
            libdb5.3-dev libpcre2-dev libcrypt-dev libssl-dev)
TEST_PKGS=(libgtest-dev openssl libnss3-tools python3-pytest python3-pytest-xdist curl
           dnsmasq-base vsftpd python3-pyftpdlib squid nginx wrk wget
           man-db dpkg-dev clang libclang-rt-14-dev tidy chromium logrotate
           libsodium23 libhiredis0.14 libmemcached11 libmemcachedutil2)
# The peers bench/run.py measures quib against (the bench is run by hand,
# not by CI): ./scripts/deps.sh --bench.
BENCH_PKGS=(trafficserver)
# FTP servers that conflict with vsftpd as packages: unpacked side by side
# into PEERS_DIR (their libraries come from TEST_PKGS); the tests run them
# from there.
PEERS_DIR=${QUIB_PEERS:-/opt/quib-peers}

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--test" ] && want+=("${TEST_PKGS[@]}")
[ "${1:-}" = "--bench" ] && want+=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
unpack=()
if [ "${1:-}" = "--test" ]; then
    [ -x "$PEERS_DIR/usr/sbin/pure-ftpd" ] || unpack+=(pure-ftpd)
    [ -x "$PEERS_DIR/usr/sbin/proftpd" ] || unpack+=(proftpd-core)
fi
[ ${#missing[@]} -eq 0 ] && [ ${#unpack[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -gt 0 ] && {
        echo "quib needs these Debian packages; install them as root:" >&2
        echo "  apt-get install -y ${missing[*]}" >&2; }
    [ ${#unpack[@]} -gt 0 ] && echo "and these unpacked into $PEERS_DIR (as root): ${unpack[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ ${#unpack[@]} -gt 0 ]; then
    tmp=$(mktemp -d)
    (cd "$tmp" && chmod 755 . && apt-get download -qq "${unpack[@]}")
    mkdir -p "$PEERS_DIR"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$PEERS_DIR"; done
    rm -rf "$tmp"
fi
