#!/usr/bin/env bash
# The demo: installs what is missing, builds, then sends a simulated feed over loopback and
# receives it through the library, inside a private network namespace, and ends by itself with a
# summary. On a terminal the records feed vornmd top's board; elsewhere (CI) vornmd dump prints
# them line by line. The receiver keeps a counters block (stats=demo), and the summary ends with its
# line of vornmd stat, taken while it still runs. It needs no network and no person.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly root=$PWD
readonly vornmd=$root/build/default/tools/vornmd/vornmd
readonly workdir=$root/build/demo
# examples/demo.ini with a counters block
readonly config=$workdir/demo.ini
readonly rate=20
readonly count=100

stage() { printf '\n== %s\n' "$*"; }

# wait_joined <pid> <its stderr>: until the library has joined 239.6.7.8, which /proc/net/igmp
# shows as the number of its network-order bytes, 080706EF
wait_joined() {
    local waited=0
    until grep -q 080706EF /proc/net/igmp; do
        if ! kill -0 "$1" 2>/dev/null || [ "$waited" -ge 200 ]; then
            echo "demo: the library did not join 239.6.7.8 on 127.0.0.1:" >&2
            cat "$2" >&2
            kill "$1" 2>/dev/null || true
            return 1
        fi
        sleep 0.05
        waited=$((waited + 1))
    done
}

# stat_line <receiver pid>: vornmd stat's header and the receiver's line, into stat.txt
stat_line() {
    "$vornmd" stat 2>/dev/null | awk -v pid="$1" 'NR == 1 || $1 == pid' >stat.txt || true
}

log_file() {
    echo "the library's log: $workdir/$(cd "$workdir" && ls -t vorn_lx8_*.log 2>/dev/null | sed -n 1p)"
}

# On a terminal: the board holds the terminal, send runs beside it once the library has joined, and
# the board stays a few seconds after the feed has ended, to show it gone quiet.
run_board() {
    local seconds=$((count / rate + 3)) started=$SECONDS
    (
        sleep 0.2
        until grep -q 080706EF /proc/net/igmp; do sleep 0.05; done
        "$vornmd" send --iface 127.0.0.1 --rate "$rate" --count "$count" --seed 1 2>send.err
        # the board stays up a few seconds more: time for vornmd stat's second look
        stat_line "$(pgrep -n -f "vornmd top $config" || echo none)"
    ) &
    local send=$! shown=0
    stage "sending $count datagrams at $rate/s on 127.0.0.1 into vornmd top's board (q ends it early)"
    "$vornmd" top "$config" --duration "$seconds" 2>top.err || shown=$?
    kill "$send" 2>/dev/null || true
    wait "$send" 2>/dev/null || true

    stage "summary"
    cat send.err 2>/dev/null || true
    grep '^top:' top.err || true
    log_file
    cat stat.txt 2>/dev/null || true
    if [ "$shown" -ne 0 ]; then
        echo "demo: vornmd top failed:" >&2
        cat top.err >&2
        return 1
    fi
    # q ends the board early; a board that ran its time must have had every record
    if [ $((SECONDS - started)) -ge "$seconds" ] && ! grep -q "^top: $count records" top.err; then
        echo "demo: the library did not hand over all $count records" >&2
        return 1
    fi
}

# The receiving side runs inside the namespace: dump first, send once dump has joined.
run_demo() {
    mkdir -p "$workdir"
    cd "$workdir"
    rm -f send.err dump.err top.err stat.txt vorn_lx8_*.log
    if [ -t 1 ]; then
        run_board
        return
    fi

    # it runs on a few seconds after the feed, for vornmd stat's two looks; --duration ends it
    "$vornmd" dump "$config" --format table --duration $((count / rate + 4)) 2>dump.err &
    local dump=$!

    wait_joined "$dump" dump.err

    stage "sending $count datagrams at $rate/s on 127.0.0.1; what the library hands to vornmd dump:"
    "$vornmd" send --iface 127.0.0.1 --rate "$rate" --count "$count" --seed 1 2>send.err
    stat_line "$dump"
    local dumped=0
    wait "$dump" || dumped=$?

    stage "summary"
    cat send.err
    grep '^dump:' dump.err || true
    log_file
    cat stat.txt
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

mkdir -p "$workdir"
{ cat examples/demo.ini; echo "# a counters block for vornmd stat"; echo "stats=demo"; } >"$config"

stage "check of $config"
"$vornmd" check "$config" || true

scripts/netns.sh "$0" --run
