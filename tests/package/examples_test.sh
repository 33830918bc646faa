#!/usr/bin/env bash
# Runs step_md against a loopback sender: stopping at its record bound, stopping on SIGTERM
# (VornRecv gives -1), stopping at its time bound, and failing to start on a missing config.
#
#   examples_test.sh <step_md> <sender>
set -euo pipefail
step_md=$(realpath "$1") sender=$(realpath "$2")
. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-examples-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unique_group_port

# start_step_md <dir> <args...>: runs step_md in <dir> with its config, in the background ($PID).
start_step_md() {
    local dir=$1
    shift
    mkdir -p "$dir"
    write_config "$dir/md.ini" "$GROUP" "$PORT"
    (cd "$dir" && exec "$step_md" md.ini "$@" >"$dir/out.txt" 2>&1) &
    PID=$!
}

# finish <dir> <expected exit code>: waits (bounded) for step_md to end by itself.
finish() {
    local dir=$1 want=$2 n=200 rc=0
    while kill -0 "$PID" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$(( n - 1 )); done
    if kill -0 "$PID" 2>/dev/null; then
        kill -KILL "$PID"
        fail "step_md did not stop by itself: $(cat "$dir/out.txt")"
    fi
    wait "$PID" || rc=$?
    [ "$rc" -eq "$want" ] || fail "step_md exited with $rc, not $want: $(cat "$dir/out.txt")"
}

# 1. the record bound: five sent, three taken, the loop ends by itself
start_step_md "$tmp/bound" 3 20
wait_joined "$tmp/bound/out.txt" "$PID"
"$sender" "$GROUP" "$PORT" 5 ag2506 || fail "sender failed"
finish "$tmp/bound" 0
grep -q "record 3: inst_no=3 inst_id=ag2506 update_time=93000.002 last_px=71002 volume=30 change_no=3" \
    "$tmp/bound/out.txt" || fail "third record not printed as sent: $(cat "$tmp/bound/out.txt")"
grep -q "^step_md: record bound reached after 3 records$" "$tmp/bound/out.txt" \
    || fail "no record-bound line: $(cat "$tmp/bound/out.txt")"

# 2. SIGTERM: the next VornRecv gives -1, step_md ends normally and the log tells the signal
start_step_md "$tmp/signal" 0 20
wait_joined "$tmp/signal/out.txt" "$PID"
"$sender" "$GROUP" "$PORT" 2 rb2510 || fail "sender failed"
wait_for "$tmp/signal/out.txt" "record 2:" 10 || fail "records not received: $(cat "$tmp/signal/out.txt")"
kill -TERM "$PID"
finish "$tmp/signal" 0
grep -q "^step_md: stop requested after 2 records$" "$tmp/signal/out.txt" \
    || fail "no stop line: $(cat "$tmp/signal/out.txt")"
grep -q "\[SignalHandler\] \[[0-9]*\] \[$PID\]received signal 15" "$(log_file "$tmp/signal")" \
    || fail "the log does not report signal 15 for pid $PID"

# 3. the time bound: nothing sent, step_md gives up after one second
start_step_md "$tmp/time" 0 1
finish "$tmp/time" 0
grep -q "^step_md: time bound reached after 0 records$" "$tmp/time/out.txt" \
    || fail "no time-bound line: $(cat "$tmp/time/out.txt")"

# 4. a missing config: VornStart gives -2, the chain of errors is in the log, exit code 1
mkdir -p "$tmp/missing"
rc=0
(cd "$tmp/missing" && exec "$step_md" nowhere.ini >out.txt 2>&1) || rc=$?
[ "$rc" -eq 1 ] || fail "step_md with a missing config exited with $rc"
grep -q "step_md: VornStart returned -2" "$tmp/missing/out.txt" || fail "$(cat "$tmp/missing/out.txt")"
log=$(log_file "$tmp/missing")
for text in "ReadConfig nowhere.ini failed" "_ReadConfig failed" "_Init error"; do
    grep -q "$text" "$log" || fail "the log lacks '$text': $(cat "$log")"
done

echo "examples: step_md stopped at its record bound, on SIGTERM, at its time bound, and on a bad config"
