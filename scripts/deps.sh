#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need, only those missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev libpcap-dev tcpdump
    clang libclang-rt-14-dev clang-tidy cppcheck valgrind
    iproute2 util-linux binutils file dpkg-dev
    # the AF_XDP module: the socket API, the BPF loader, the skeleton that embeds the program
    # (compiled by clang, above)
    libxdp-dev libbpf-dev bpftool
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
