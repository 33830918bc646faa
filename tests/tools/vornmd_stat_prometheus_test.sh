#!/usr/bin/env bash
# A real Prometheus server scrapes vornmd stat --serve: started on a scratch configuration (every
# second), on a free port of 127.0.0.1 inside the test's network namespace, its storage in the
# test's temporary directory, stopped at the end. Its HTTP API must give vornmd_records_total equal
# to the records the receiver counted, vornmd_up 0 for a receiver killed with SIGKILL, and a
# receiver that goes away must leave the series; the alert rules of docs/operations.md, loaded as
# they are written there, must see the killed receiver (and, with the fixture, a stale feed line).
#
#   fixture  the receivers are stats_fake_receiver processes (blocks the fixture writes)
#   library  the receivers are vornmd dump through the library (stats=... in the configuration),
#            fed by vornmd send
#
#   vornmd_stat_prometheus_test.sh <mode> <vornmd> <prometheus> <curl> <jq> <stats_fake_receiver>
set -euo pipefail
mode=$1 vornmd=$2 prometheus=$3 curl=$4 jq=$5 fake=$6
. "$(dirname "$0")/../package/lib.sh"
[ -n "$prometheus" ] || fail "prometheus was not found when the build was configured: scripts/deps.sh installs it"
[ -n "$curl" ] || fail "curl was not found when the build was configured: scripts/deps.sh installs it"
[ -n "$jq" ] || fail "jq was not found when the build was configured: scripts/deps.sh installs it"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-stat-prom-XXXXXX")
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
readonly records=250
# the names are the test's own: other tests' receivers may have blocks in /dev/shm at the same time
readonly live=prom-live-$$ quiet=prom-quiet-$$ dead=prom-dead-$$

# until_true <seconds> <command...>: 0 once the command succeeds, 1 when the time is up
until_true() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# receiver <name> <records>: a receiver counting <records> records, running in the background
if [ "$mode" = fixture ]; then
    dir=$tmp/shm
    mkdir -p "$dir"
    receiver() {
        "$fake" "$dir" "$1" "$2" 0 120 >"$1.path" 2>"$1.err" &
        pids+=($!)
        last_pid=$!
        until_true 10 test -s "$1.path" || fail "the fake receiver $1 wrote no block: $(cat "$1.err")"
    }
else
    dir=/dev/shm
    unique_group_port
    receiver() {
        local port=$((PORT + ${#pids[@]}))
        write_config "$1.ini" "$GROUP" "$port"
        echo "stats=$1" >>"$1.ini"
        "$vornmd" dump "$1.ini" --format table --duration 120 >"$1.out" 2>"$1.err" &
        pids+=($!)
        last_pid=$!
        until_true 20 test -e "$dir/vornmd.$1.$last_pid" || fail "the library made no block for $1: $(cat "$1.err")"
        until_true 20 grep -q "$(printf '%02X%02X%02X%02X' $(tr . ' ' <<<"$GROUP" | awk '{print $4, $3, $2, $1}'))" \
            /proc/net/igmp || fail "$1 did not join $GROUP"
        [ "$2" -eq 0 ] || "$vornmd" send --iface 127.0.0.1 --group "$GROUP" --port "$port" --count "$2" \
            --rate 5000 --seed 1 2>"$1.send" || fail "send to $1 failed: $(cat "$1.send")"
    }
fi

receiver "$live" "$records"
receiver "$quiet" 0
quiet_pid=$last_pid
receiver "$dead" 3
if [ "$mode" = library ]; then
    # killed once its block holds the records
    holds() { [ "$("$vornmd" stat --json "$dead" 2>/dev/null | "$jq" -r '.counters.records')" = 3 ]; }
    until_true 20 holds || fail "$dead's block does not count its 3 records"
fi
kill -KILL "$last_pid"
wait "$last_pid" 2>/dev/null || true
if [ "$mode" = fixture ]; then
    # two feed lines, line b stale
    readonly lined=prom-lines-$$
    "$fake" "$dir" "$lined" 10 0 120 lines >"$lined.path" 2>"$lined.err" &
    pids+=($!)
    until_true 10 test -s "$lined.path" || fail "the fake receiver $lined wrote no block: $(cat "$lined.err")"
fi
[ -e "$dir/vornmd.$dead.$last_pid" ] || fail "the killed receiver's block is not left behind"

# the exporter on a free port; it says which
"$vornmd" stat --dir "$dir" --serve 127.0.0.1:0 --duration 120 2>stat.err &
pids+=($!)
until_true 10 grep -q 'serving http://127.0.0.1:[0-9]*/metrics' stat.err || fail "no exporter: $(cat stat.err)"
exporter=$(grep -o '127.0.0.1:[0-9]*' stat.err | head -n 1)
exporter_port=${exporter#*:}

# the alert rules that docs/operations.md gives, as they are written there
awk '/^<!-- rules: vornmd -->$/ { found = 1; next } found && /^```yaml$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$(dirname "$0")/../../docs/operations.md" >"$tmp/rules.yml"
[ -s "$tmp/rules.yml" ] || fail "docs/operations.md shows no alert rules after <!-- rules: vornmd -->"
cat >prometheus.yml <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ['$tmp/rules.yml']
scrape_configs:
  - job_name: vornmd
    static_configs:
      - targets: ['$exporter']
YAML
"$prometheus" --config.file=prometheus.yml --storage.tsdb.path="$tmp/data" --web.listen-address=127.0.0.1:0 \
    --log.level=warn >prometheus.out 2>prometheus.err &
prometheus_pid=$!
pids+=("$prometheus_pid")
# the port it took: the listening socket of its pid
listening() { ss -Hltnp 2>/dev/null | grep "pid=$prometheus_pid," | grep -o '127.0.0.1:[0-9]*' | grep -v ":$exporter_port\$" | head -n 1; }
listens() { [ -n "$(listening)" ]; }
until_true 30 listens || fail "prometheus did not listen: $(cat prometheus.err)"
api=http://$(listening)/api/v1

# query <PromQL>: the value of its first series, or "" when it has none
query() {
    "$curl" -sf "$api/query" --data-urlencode "query=$1" | "$jq" -r '.data.result[0].value[1] // ""'
}
equals() { [ "$(query "$1")" = "$2" ]; }

until_true 30 equals "up{job=\"vornmd\"}" 1 || fail "prometheus does not scrape the exporter: $(cat prometheus.err)"
until_true 30 equals "vornmd_records_total{stats=\"$live\"}" "$records" \
    || fail "vornmd_records_total{stats=\"$live\"} is '$(query "vornmd_records_total{stats=\"$live\"}")', not $records"
until_true 10 equals "vornmd_up{stats=\"$live\"}" 1 || fail "the live receiver is not up"
until_true 10 equals "vornmd_up{stats=\"$dead\"}" 0 || fail "the killed receiver is not down: '$(query "vornmd_up{stats=\"$dead\"}")'"
# the documented rule sees the killed receiver (pending for its 30 s)
until_true 10 equals "count(ALERTS{alertname=\"VornmdReceiverDown\",stats=\"$dead\"})" 1 \
    || fail "the alert VornmdReceiverDown does not fire for the killed receiver: $(cat prometheus.err)"
equals "count(ALERTS{alertname=\"VornmdReceiverDown\",stats=\"$live\"})" "" || fail "the alert fires for a live receiver"
until_true 10 equals "count(vornmd_receiver_info{stats=\"$quiet\",pid=\"$quiet_pid\"})" 1 \
    || fail "no info series with the quiet receiver's pid"
if [ "$mode" = fixture ]; then
    until_true 10 equals "vornmd_line_stale{stats=\"$lined\",line=\"b\"}" 1 || fail "line b is not stale"
    equals "vornmd_lines_missing_total{stats=\"$lined\"}" 7 || fail "vornmd_lines_missing_total is not 7"
    until_true 10 equals "count(ALERTS{alertname=\"VornmdLineStale\",stats=\"$lined\",line=\"b\"})" 1 \
        || fail "the alert VornmdLineStale does not fire for line b: $(cat prometheus.err)"
    equals "count(ALERTS{alertname=\"VornmdLineStale\",line=\"config\"})" "" || fail "the alert fires for a line that delivers"
fi

# a receiver that ends removes its block: its series go at the next scrape
kill -TERM "$quiet_pid"
wait "$quiet_pid" 2>/dev/null || true
until_true 20 equals "vornmd_up{stats=\"$quiet\"}" "" || fail "the ended receiver's series stay"
equals "vornmd_records_total{stats=\"$live\"}" "$records" || fail "the live receiver's series went too"

kill -TERM "$prometheus_pid"
wait "$prometheus_pid" 2>/dev/null || true
[ "$mode" = fixture ] || "$vornmd" stat --clean "$dead" >/dev/null || fail "--clean of the killed receiver failed"
echo "prometheus ($mode): vornmd_records_total = $records, the killed receiver down, the ended one gone"
