#!/usr/bin/env bash
# The demo: installs what is missing, builds, then sends a simulated feed over loopback and
# receives it through the library, inside a private network namespace, and ends by itself with a
# summary. It needs no network, no person and no terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly root=$PWD
readonly vornmd=$root/build/default/tools/vornmd/vornmd
readonly config=$root/examples/demo.ini
readonly workdir=$root/build/demo
readonly rate=20
readonly count=100

stage() { printf '\n== %s\n' "$*"; }

# The receiving side runs inside the namespace: dump first, send once dump has joined.
run_demo() {
    mkdir -p "$workdir"
    cd "$workdir"
    rm -f send.err dump.err vorn_lx8_*.log

    # --duration bounds the run even if a datagram were lost on the way
    "$vornmd" dump "$config" --format table --count "$count" --duration 60 2>dump.err &
    local dump=$!

    # /proc/net/igmp shows 239.6.7.8 as the number of its network-order bytes, 080706EF
    local waited=0
    until grep -q 080706EF /proc/net/igmp; do
        if ! kill -0 "$dump" 2>/dev/null || [ "$waited" -ge 200 ]; then
            echo "demo: the library did not join 239.6.7.8 on 127.0.0.1:" >&2
            cat dump.err >&2
            kill "$dump" 2>/dev/null || true
            return 1
        fi
        sleep 0.05
        waited=$((waited + 1))
    done

    stage "sending $count datagrams at $rate/s on 127.0.0.1; what the library hands to vornmd dump:"
    "$vornmd" send --iface 127.0.0.1 --rate "$rate" --count "$count" --seed 1 2>send.err
    local dumped=0
    wait "$dump" || dumped=$?

    stage "summary"
    cat send.err
    grep '^dump:' dump.err || true
    echo "the library's log: $workdir/$(cd "$workdir" && ls -t vorn_lx8_*.log 2>/dev/null | sed -n 1p)"
    if [ "$dumped" -ne 0 ]; then
        echo "demo: vornmd dump failed:" >&2
        cat dump.err >&2
        return 1
    fi
    grep -q "^dump: $count records" dump.err || {
        echo "demo: the library did not hand over all $count records" >&2
        return 1
    }
}

if [ "${1:-}" = --run ]; then
    run_demo
    exit
fi

stage "packages"
scripts/deps.sh

stage "build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vornmd

stage "check of $config"
"$vornmd" check "$config" || true

scripts/netns.sh "$0" --run
