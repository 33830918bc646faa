#!/usr/bin/env bash
# Runs examples/print_md with examples/demo.ini (moved to a group and port of this test's own)
# against a loopback sender and stops it with SIGINT: it must print every record and exit 0.
#
#   print_md_test.sh <print_md> <demo.ini> <sender>
set -euo pipefail
print_md=$1 demo=$2 sender=$3
. "$(dirname "$0")/../package/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-print-md-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unique_group_port

sed -e "s/^multicast_addr=.*/multicast_addr=$GROUP/" -e "s/^multicast_port=.*/multicast_port=$PORT/" \
    "$demo" >"$tmp/demo.ini"
grep -qx "multicast_addr=$GROUP" "$tmp/demo.ini" && grep -qx "multicast_port=$PORT" "$tmp/demo.ini" \
    || fail "demo.ini has no multicast_addr= or multicast_port= line to move"

(cd "$tmp" && exec "$print_md" demo.ini >"$tmp/out.txt" 2>&1) &
pid=$!
wait_joined "$tmp/out.txt" "$pid"
# 20 bytes: inst_id holds the first 16 with no terminator
"$sender" "$GROUP" "$PORT" 3 ABCDEFGHIJKLMNOPQRST || fail "sender failed"
if ! wait_for "$tmp/out.txt" "ABCDEFGHIJKLMNOP last_px=71002 volume=30 bid1=0 x 0 ask1=0 x 0" 10; then
    kill -KILL "$pid"
    fail "print_md did not print the third record: $(cat "$tmp/out.txt")"
fi
kill -INT "$pid"
rc=0
n=100
while kill -0 "$pid" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$(( n - 1 )); done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "print_md did not stop on SIGINT: $(cat "$tmp/out.txt")"
fi
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || fail "print_md exited with $rc after SIGINT: $(cat "$tmp/out.txt")"
[ "$(grep -c '^ABCDEFGHIJKLMNOP last_px=7100[0-2] volume=[123]0 bid1=0 x 0 ask1=0 x 0$' "$tmp/out.txt")" -eq 3 ] \
    || fail "print_md did not print the three records once each: $(cat "$tmp/out.txt")"
grep -q "received signal 2" "$(log_file "$tmp")" || fail "print_md's log does not report SIGINT"

rc=0
(cd "$tmp" && exec "$print_md" missing.ini >"$tmp/missing.txt" 2>&1) || rc=$?
[ "$rc" -eq 1 ] || fail "print_md with a missing config exited with $rc, not 1"
echo "print_md: three records printed, stopped by SIGINT with 0"
