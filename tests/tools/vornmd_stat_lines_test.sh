#!/usr/bin/env bash
# vornmd stat against a live vornmd dump of two arbitrated lines, fed by vornmd send with its own
# losses on each line and duplicates on line 1: --json's per-line and merged counts equal what the
# sender says it sent, lost and duplicated, and what the receiver's exit summary logs; the textfile
# metrics carry the same; one receiver's text has a row per line.
#
#   vornmd_stat_lines_test.sh <vornmd> <jq>
set -euo pipefail
vornmd=$1 jq=$2
. "$(dirname "$0")/../package/lib.sh"
[ -n "$jq" ] || fail "jq was not found when the build was configured: scripts/deps.sh installs it"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stat-lines-XXXXXX")
dump_pid=
cleanup() {
    if [ -n "$dump_pid" ]; then
        kill -TERM "$dump_pid" 2>/dev/null || true
        wait "$dump_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
unique_group_port
readonly name=lines-$$ group_b=${GROUP/#239.78./239.79.} port_b=$((PORT + 1)) count=2000

write_config lines.ini "$GROUP" "$PORT"
printf '%s\n' "stats=$name" lines=b lines_mode=arbitrate seq_offset=0 seq_size=4 seq_order=little \
    gap_timeout_us=20000 '[b]' "multicast_addr=$group_b" "multicast_port=$port_b" >>lines.ini
"$vornmd" dump lines.ini --format csv --duration 90 >dump.out 2>dump.err &
dump_pid=$!
wait_joined dump.err "$dump_pid"
"$vornmd" send --iface 127.0.0.1 --line "$GROUP:$PORT" --line "$group_b:$port_b" --loss 0.05,0.04 --dup 0.02,0 \
    --seq-offset 0 --seq-size 4 --seq-order little --count "$count" --rate 20000 --seed 11 2>send.err \
    || fail "send failed: $(cat send.err)"

# what the sender says: per line sent (copies included) and duplicated, and the numbers no line sent
said() { sed -nE "s/^send: line $1 .*: ([0-9]+) sent, [0-9]+ lost, ([0-9]+) duplicated.*/\\$2/p" send.err; }
sent_a=$(said 1 1) dup_a=$(said 1 2) sent_b=$(said 2 1) dup_b=$(said 2 2)
lost_both=$(sed -nE 's/^send: .* ([0-9]+) lost on every line.*/\1/p' send.err)
[ -n "$sent_a" ] && [ -n "$sent_b" ] && [ -n "$lost_both" ] || fail "cannot read the sender's summary: $(cat send.err)"
[ "$dup_a" -gt 0 ] && [ "$lost_both" -gt 0 ] || fail "the seed should duplicate on line 1 and lose on both: $(cat send.err)"

json() { "$vornmd" stat --json "$name" 2>stat.err; }
delivered() { json | "$jq" -r '.lines.merged.delivered' 2>/dev/null || true; }
until_end=$((SECONDS + 20))
until [ "$(delivered)" = "$((count - lost_both))" ]; do
    [ "$SECONDS" -lt "$until_end" ] || fail "merged delivered $(delivered), not $((count - lost_both)): $(json)"
    sleep 0.1
done
sleep 0.3 # the last gap's timeout, and a heartbeat
json >stat.json || fail "vornmd stat --json failed: $(cat stat.err)"
got=$("$jq" -r '.lines | [.mode, .numbers_checked, (.line | length), .line[0].name, .line[1].name,
        .line[1].group, .line[1].port, .line[0].datagrams, .line[0].duplicates, .line[1].datagrams,
        .line[1].duplicates, .line[0].won + .line[1].won, .merged.datagrams, .merged.delivered,
        .merged.missing, .merged.resets, .line[0].stale, .line[1].stale] | map(tostring) | join(" ")' stat.json)
want="arbitrate true 2 config b $group_b $port_b $sent_a $dup_a $sent_b $dup_b $((count - lost_both)) \
$((sent_a + sent_b)) $((count - lost_both)) $lost_both 0 false false"
[ "$got" = "$want" ] || fail "vornmd stat --json's lines say
$got
and not
$want
$(cat send.err)"
"$jq" -e '.lines.line[0].last_datagram_age_seconds < 60 and .lines.line[1].source == null' stat.json >/dev/null \
    || fail "last datagram or source: $(cat stat.json)"

# the metrics, as node_exporter's textfile collector reads them
mkdir prom
"$vornmd" stat --textfile prom 2>prom.err || fail "vornmd stat --textfile failed: $(cat prom.err)"
metric() { grep -E "^$1\\{.*stats=\"$name\"" prom/vornmd.prom | grep -F "$2" | sed -E 's/.* ([0-9.e+]+)$/\1/'; }
[ "$(metric vornmd_line_datagrams_total 'line="b"')" = "$sent_b" ] \
    || fail "line b's datagrams: $(grep line_ prom/vornmd.prom)"
[ "$(metric vornmd_line_duplicates_total 'line="config"')" = "$dup_a" ] \
    || fail "line config's duplicates: $(grep line_ prom/vornmd.prom)"
[ "$(metric vornmd_lines_missing_total 'path=')" = "$lost_both" ] || fail "missing: $(grep lines_ prom/vornmd.prom)"
[ "$(metric vornmd_line_stale 'line="b"')" = "0" ] || fail "stale: $(grep stale prom/vornmd.prom)"

# one receiver: a row per line
"$vornmd" stat "$name" >one.txt 2>one.err || fail "vornmd stat $name failed: $(cat one.err)"
grep -qE "^  1 +config +$GROUP:$PORT@127.0.0.1 +any +$sent_a " one.txt || fail "no row for line 1: $(cat one.txt)"
grep -qE "^  2 +b +$group_b:$port_b@127.0.0.1 +any +$sent_b " one.txt || fail "no row for line 2: $(cat one.txt)"

# the exit's summary in the log says what the block said
kill -TERM "$dump_pid"
wait "$dump_pid" 2>/dev/null || true
dump_pid=
summary_of() {
    "$jq" -r ".lines.line[$1] | \"line $(($1 + 1)) [\(.name)]: datagrams[\(.datagrams)] won[\(.won)] \
duplicates[\(.duplicates)] gaps[\(.gaps)] missing[\(.missing)] unnumbered[\(.unnumbered)]\"" stat.json
}
merged=$("$jq" -r '.lines.merged | "merged: delivered[\(.delivered)] gaps[\(.gaps)] missing[\(.missing)] late[\(.late)] duplicates[\(.duplicates)] resets[\(.resets)] unnumbered[\(.unnumbered)]"' stat.json)
for text in "$(summary_of 0)" "$(summary_of 1)" "$merged"; do
    grep -qF -- "$text" dump.err || fail "the exit's summary lacks
$text
$(grep -E 'line [12] \[|merged:' dump.err)"
done
echo "stat (lines): per-line and merged counts as sent ($sent_a and $sent_b datagrams, $lost_both lost on both), as logged at the exit"
