#!/usr/bin/env bash
# vornmd stat --watch in a terminal (a detached tmux session on a server of the test's own), read
# with capture-pane: the table is redrawn in place every second (one header on the screen, the time
# moving on), a receiver that goes away leaves it, one that comes shows up, and C-c ends it with 0.
#
#   vornmd_stat_watch_test.sh <vornmd> <tmux> <stats_fake_receiver>
set -euo pipefail
vornmd=$1 tmux_bin=$2 fake=$3
. "$(dirname "$0")/../package/lib.sh"
[ -n "$tmux_bin" ] || fail "tmux was not found when the build was configured: scripts/deps.sh installs it"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stat-watch-XXXXXX")
T() { "$tmux_bin" -S "$tmp/tmux.sock" "$@"; }
fakes=()
cleanup() {
    T kill-server 2>/dev/null || true
    for pid in "${fakes[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
mkdir shm

screen() { T capture-pane -p -t stat; }
until_true() {
    local tries=$(( $1 * 10 ))
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1
        tries=$(( tries - 1 ))
    done
    return 1
}
shows() { grep -qE -- "$1" <<<"$(screen)"; }
lacks() { ! grep -qE -- "$1" <<<"$(screen)"; }

# fake <name>: a receiver's block in shm/, beating, 1000 records a second
fake() {
    "$fake" shm "$1" 0 1000 60 >"$1.path" &
    fakes+=($!)
    until_true 10 test -s "$1.path" || fail "the fake receiver $1 wrote no block"
}
fake feed-a

T -f /dev/null new-session -d -s stat -x 200 -y 30 -c "$tmp" "PS1='ready\$ ' exec bash --norc --noprofile"
until_true 10 shows 'ready\$' || fail "the shell did not start: $(screen)"
T send-keys -t stat -l "$vornmd stat --dir shm --watch; echo exit=\$? >exit.txt" && T send-keys -t stat Enter

until_true 10 shows ' feed-a .* live$' || fail "no live line for feed-a: $(screen)"
[ "$(grep -c '^PID ' <<<"$(screen)")" = 1 ] || fail "the table is not redrawn in place: $(screen)"
clock() { grep -oE 'at [0-9:]{8} UTC' <<<"$(screen)"; }
first=$(clock)
moved() { [ "$(clock)" != "$first" ]; }
until_true 5 moved || fail "the screen is not redrawn every second: $(screen)"
# a rate once two looks are in: about 1000/s
until_true 5 shows ' feed-a .* (9[0-9]{2}|1[0-9]{3}) ' || fail "no rate for feed-a: $(screen)"

fake feed-b
until_true 5 shows ' feed-b .* live$' || fail "feed-b did not show up: $(screen)"
kill -TERM "${fakes[0]}"
until_true 5 lacks ' feed-a ' || fail "feed-a's block is gone, its line is not: $(screen)"
[ "$(grep -c '^PID ' <<<"$(screen)")" = 1 ] || fail "the table is not redrawn in place: $(screen)"

T send-keys -t stat C-c
until_true 5 test -s exit.txt || fail "C-c did not end vornmd stat --watch: $(screen)"
grep -qx 'exit=0' exit.txt || fail "vornmd stat --watch ended with $(cat exit.txt)"
echo "stat --watch: redrawn in place every second, receivers come and go, C-c ends it"
