#!/usr/bin/env bash
# vornmd stat against receivers of the library itself: two live ones (vornmd dump with stats=...
# in its configuration, one on the socket path, one in batch mode) and a dead one (a dump killed
# with SIGKILL, whose block stays behind), each fed a known number of records by vornmd send.
# The table, --json read by jq (records equal to those sent, the paths, the pids, the states), one
# receiver by its pid, and --clean, which removes the dead block alone.
#
#   vornmd_stat_library_test.sh <vornmd> <jq>
set -euo pipefail
vornmd=$1 jq=$2
. "$(dirname "$0")/../package/lib.sh"
[ -n "$jq" ] || fail "jq was not found when the build was configured: scripts/deps.sh installs it"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stat-lib-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # the killed receiver's block, when the test ended before its --clean
    [ -z "${dead:-}" ] || "$vornmd" stat --clean "$dead" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
unique_group_port
# names of the test's own: other tests' receivers may have blocks in /dev/shm at the same time
readonly a=lib-a-$$ b=lib-b-$$ dead=lib-dead-$$

# until_true <seconds> <command...>: 0 once the command succeeds, 1 when the time is up
until_true() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# receiver <name> <port> <records> [extra key]: a dump through the library, fed <records> records
receiver() {
    write_config "$1.ini" "$GROUP" "$2"
    echo "stats=$1" >>"$1.ini"
    [ -z "${4:-}" ] || echo "$4" >>"$1.ini"
    "$vornmd" dump "$1.ini" --format table --duration 120 >"$1.out" 2>"$1.err" &
    pids+=($!)
    last_pid=$!
    wait_joined "$1.err" "$last_pid"
    [ -e "/dev/shm/vornmd.$1.$last_pid" ] || fail "the library made no block for $1: $(cat "$1.err")"
    "$vornmd" send --iface 127.0.0.1 --group "$GROUP" --port "$2" --count "$3" --rate 2000 --seed 1 \
        2>"$1.send" || fail "send to $1 failed: $(cat "$1.send")"
}

receiver "$a" "$PORT" 120
a_pid=$last_pid
receiver "$b" $((PORT + 1)) 80 recv_batch=8
b_pid=$last_pid
receiver "$dead" $((PORT + 2)) 30
dead_pid=$last_pid
# killed once its block holds the 30 records
records_of() { "$vornmd" stat --json "$1" 2>/dev/null | "$jq" -r '.counters.records'; }
holds() { [ "$(records_of "$1")" = "$2" ]; }
until_true 20 holds "$dead" 30 || fail "$dead's block does not count 30 records: $(records_of "$dead")"
kill -KILL "$dead_pid"
wait "$dead_pid" 2>/dev/null || true
[ -e "/dev/shm/vornmd.$dead.$dead_pid" ] || fail "the killed receiver's block is not left behind"

# --json: one object per receiver; ours by their names
summary() {
    "$vornmd" stat --json >stat.json 2>stat.err || fail "vornmd stat --json failed: $(cat stat.err)"
    "$jq" -r --arg a "$a" --arg b "$b" --arg d "$dead" \
        'select(.stats == $a or .stats == $b or .stats == $d)
         | "\(.stats) \(.pid) \(.state) \(.counters.records) \(.counters.datagrams) \(.path) \(.batch_size) \(.port) \(.interface) \(.layout_version)"' \
        stat.json | sort
}
expected=$(printf '%s\n' \
    "$a $a_pid live 120 120 socket 0 $PORT 127.0.0.1 1.1.0" \
    "$b $b_pid live 80 80 batch 8 $((PORT + 1)) 127.0.0.1 1.1.0" \
    "$dead $dead_pid dead 30 30 socket 0 $((PORT + 2)) 127.0.0.1 1.1.0" | sort)
counted() { [ "$(summary)" = "$expected" ]; }
until_true 10 counted || fail "vornmd stat --json says
$(summary)
and not
$expected"
"$jq" -e 'has("records_per_second") and has("kernel_drops") and has("heartbeat_age_seconds")' \
    <<<"$(grep -F "\"stats\":\"$a\"" stat.json)" >/dev/null || fail "keys missing in: $(cat stat.json)"

# the table: a line per receiver, dead where its process is gone
"$vornmd" stat >table.txt 2>table.err || fail "vornmd stat failed: $(cat table.err)"
grep -qE "^$a_pid +vornmd +$a +$GROUP:$PORT@127.0.0.1 +socket .* 120 .* live\$" table.txt \
    || fail "no live line for $a: $(cat table.txt)"
grep -qE "^$b_pid +vornmd +$b .* batch 8 .* 80 .* live\$" table.txt || fail "no live line for $b: $(cat table.txt)"
grep -qE "^$dead_pid +- +$dead .* 30 .* dead\$" table.txt || fail "no dead line for $dead: $(cat table.txt)"

# one receiver by its pid: every counter
"$vornmd" stat "$b_pid" >one.txt 2>one.err || fail "vornmd stat $b_pid failed: $(cat one.err)"
grep -qE '^  records +80 ' one.txt || fail "vornmd stat $b_pid: $(cat one.txt)"
grep -qE '^path +batch 8$' one.txt || fail "vornmd stat $b_pid shows another path: $(cat one.txt)"

# --clean: the dead block goes, the live ones stay
"$vornmd" stat --clean "$dead" >clean.txt 2>clean.err || fail "vornmd stat --clean failed: $(cat clean.err)"
grep -qx "removed /dev/shm/vornmd.$dead.$dead_pid (pid $dead_pid is gone)" clean.txt || fail "--clean said: $(cat clean.txt)"
[ ! -e "/dev/shm/vornmd.$dead.$dead_pid" ] || fail "--clean left the dead block"
"$vornmd" stat --clean "$a" >clean2.txt 2>&1 || fail "vornmd stat --clean $a failed: $(cat clean2.txt)"
[ -e "/dev/shm/vornmd.$a.$a_pid" ] || fail "--clean removed a live receiver's block"

# a receiver that ends removes its block
kill -TERM "$a_pid"
wait "$a_pid" 2>/dev/null || true
[ ! -e "/dev/shm/vornmd.$a.$a_pid" ] || fail "the ended receiver's block stays"
echo "stat (library): two live receivers and a dead one, records as sent, --clean removed the dead one"
