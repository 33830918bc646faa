#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need, only those missing. It
# prints one line per package it installs, and apt's output only when apt fails.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev libpcap-dev libcap-dev libncurses-dev tcpdump
    clang libclang-rt-14-dev clang-tidy cppcheck valgrind
    iproute2 util-linux binutils file dpkg-dev lintian
    tmux libxml2-utils
    # a reader of vornmd record's files besides tcpdump, for its tests
    tshark
    # the AF_XDP module: the socket API, the BPF loader, the skeleton that embeds the program
    # (compiled by clang, above)
    libxdp-dev libbpf-dev bpftool
    # vornmd stat's exporter (prometheus-cpp: the metric families, /metrics over civetweb); its tests
    # run a real Prometheus server and read its API with curl and jq
    prometheus-cpp-dev prometheus curl jq
)

missing=()
for p in "${packages[@]}"; do
    # the status is compared whole: an unknown package gives no output and a failing dpkg-query
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/deps-XXXXXX")
trap 'rm -f "$log"' EXIT
# apt-get runs quietly into the log, which is shown only when it fails
apt_get() {
    if ! "${sudo[@]}" apt-get "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "deps: apt-get $1 failed" >&2
        exit 1
    fi
}

apt_get update -q
for p in "${missing[@]}"; do
    echo "deps: installing $p"
done
apt_get install -y -q --no-install-recommends "${missing[@]}"
