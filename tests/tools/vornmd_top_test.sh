#!/usr/bin/env bash
# vornmd top as a person uses it: in a terminal (a detached tmux session on a server of the test's
# own), read with capture-pane.
#   board      a seeded feed: every row shows the last values that dump shows for the same feed,
#              and the header its figures (short datagrams included, and the feed gone quiet)
#   quit       q, C-c (SIGINT) or SIGTERM: the terminal is as it was before: main screen, its text
#   interrupt  and prompt back, the cursor shown, the tty's modes those from before
#   terminate
#   keys       s changes the sort; p freezes the board while the receive goes on
#   resize     a smaller and a larger window: it redraws to fit and goes on running
#   narrow     at 80 columns, identifiers of escapes are cut to the field's width and marked, and the
#              other rows' prices, volumes and rates stay on the screen
#   start_fails  a configuration that is not there: one line of reason, exit 1, the terminal as it was
#
#   vornmd_top_test.sh <mode> <vornmd> <tmux> <loopback sender>
set -euo pipefail
mode=$1 vornmd=$2 tmux_bin=$3 sender=$4
. "$(dirname "$0")/../package/lib.sh"
[ -n "$tmux_bin" ] || fail "tmux was not found when the build was configured: scripts/deps.sh installs it"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-top-XXXXXX")
T() { "$tmux_bin" -S "$tmp/tmux.sock" "$@"; }
trap 'T kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT
cd "$tmp"
unique_group_port
write_config feed.ini "$GROUP" "$PORT"

screen() { T capture-pane -p -t top; }
# until <seconds> <command...>: 0 once the command succeeds, 1 when time is up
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
# captured first: a grep -q that stops reading early can kill tmux with SIGPIPE under pipefail
shows() { grep -qF -- "$1" <<<"$(screen)"; }
type_line() { T send-keys -t top -l "$1" && T send-keys -t top Enter; }

# A shell in a 100x30 terminal (80x24 for narrow), with a line of its own on the screen before top starts.
columns=100 lines=30
[ "$mode" = narrow ] && columns=80 lines=24
T -f /dev/null new-session -d -s top -x "$columns" -y "$lines" -c "$tmp" "PS1='ready\$ ' exec bash --norc --noprofile"
until_true 10 shows 'ready$' || fail "the shell did not start: $(screen)"
type_line "echo before-top; stty -g >stty.before"
until_true 10 shows 'before-top' || fail "the shell did not run the command: $(screen)"
# stderr to a file: the library's log goes there, and the pid is known for the signals
config=feed.ini
[ "$mode" = start_fails ] && config=missing.ini
type_line "sh -c 'echo \$\$ >top.pid; exec $vornmd top $config 2>top.err'; echo exit=\$? >exit.txt; stty -g >stty.after"
until_true 10 test -s top.pid || fail "top did not start: $(screen)"
pid=$(cat top.pid)
if [ "$mode" != start_fails ]; then
    wait_joined top.err "$pid"
    until_true 10 shows 'vornmd top  feed.ini' || fail "no board on the screen: $(screen)"
fi

# ended <exit code> <what ended it>: top has ended so, and the terminal is as it was before.
ended() {
    local code=$1 what=$2 after
    until_true 10 test -s stty.after || fail "top did not end on $what: $(screen)"
    grep -qx "exit=$code" exit.txt || fail "top ended with $(cat exit.txt) on $what: $(cat top.err)"
    [ "$(T display -p -t top '#{alternate_on}')" = 0 ] || fail "$what: the terminal is still on the alternate screen"
    [ "$(T display -p -t top '#{cursor_flag}')" = 1 ] || fail "$what: the cursor is still hidden"
    [ "$(T display -p -t top '#{keypad_cursor_flag}')" = 0 ] || fail "$what: the cursor keys are left in keypad mode"
    cmp -s stty.before stty.after || fail "$what: the tty's modes changed: $(cat stty.before) -> $(cat stty.after)"
    prompt_back() { grep -qx 'ready\$' <<<"$(screen)"; }
    until_true 5 prompt_back || fail "$what: no prompt after top: $(screen)"
    after=$(screen)
    grep -q '^before-top$' <<<"$after" || fail "$what: the text from before top is gone: $after"
    ! grep -q 'vornmd top  feed.ini\|^instrument ' <<<"$after" || fail "$what: the board is left on the screen: $after"
}

# finish <key or signal>: top ends with 0 and gives the terminal back as it was.
finish() {
    case $1 in
        q) T send-keys -t top q ;;
        C-c) T send-keys -t top C-c ;;
        TERM) kill -TERM "$pid" ;;
    esac
    ended 0 "$1"
}

case $mode in
    board)
        mkdir dump
        (cd dump && exec "$vornmd" dump ../feed.ini --count 300 --format table --duration 30 >dump.out 2>dump.err) &
        dump=$!
        wait_joined dump/dump.err "$dump"
        "$vornmd" send --group "$GROUP" --port "$PORT" --count 300 --rate 400 --seed 11 2>send.err \
            || fail "send failed: $(cat send.err)"
        wait "$dump" || fail "dump failed: $(cat dump/dump.err)"
        # three datagrams of 40 bytes: their records end in zeros from last_px on, and count as short
        "$sender" "$GROUP" "$PORT" 3 short01 40 || fail "the loopback sender failed"
        until_true 10 shows 'records 303 ' || fail "the board did not count 303 records: $(screen)"
        board=$(screen)
        grep -q 'short 3 .*kernel drops 0 .*instruments 7' <<<"$board" || fail "the header's figures: $board"
        # the last record of each instrument: dump's table has "bid x vol" and "ask x vol"
        awk 'NR > 1 { last[$1] = $1 " " $2 " " $3 " " $5 " " $6 " " $8 " " $9 " " $10 }
             END { for (id in last) print last[id] }' dump/dump.out | sort >dump.last
        awk '/^instrument / { rows = 1; next } rows && NF == 9 && $1 != "short01" {
                 print $1 " " $2 " " $3 " " $4 " " $5 " " $6 " " $7 " " $9 }' <<<"$board" | sort >board.last
        [ "$(wc -l <dump.last)" -ge 5 ] || fail "dump shows too few instruments: $(cat dump/dump.out)"
        diff dump.last board.last >board.diff \
            || fail "the board's rows differ from dump's last records (< dump, > board): $(cat board.diff)
$board"
        grep -q '^short01 *0 *0 *0 *0 *0 *0 ' <<<"$board" \
            || fail "the short datagrams' prices and volumes are not zero: $board"
        until_true 10 shows 'quiet for ' || fail "the header does not say that the feed went quiet: $(screen)"
        finish q
        ;;
    keys)
        T send-keys -t top s
        until_true 5 shows 'sort: updates/s' || fail "s did not change the sort: $(screen)"
        T send-keys -t top p
        until_true 5 shows 'PAUSED' || fail "p did not pause: $(screen)"
        "$sender" "$GROUP" "$PORT" 5 cu2501 || fail "the loopback sender failed"
        sleep 1
        shows 'records 0 ' || fail "the board was redrawn while paused: $(screen)"
        T send-keys -t top p
        until_true 5 shows 'records 5 ' || fail "the records received while paused are not on the board: $(screen)"
        shows 'PAUSED' && fail "p did not resume: $(screen)"
        finish q
        ;;
    quit) finish q ;;
    interrupt) finish C-c ;;
    terminate) finish TERM ;;
    resize)
        # the keys' line is the last one of the screen, whatever its height
        footer_on() { [[ $(screen | sed -n "${1}p") == 'q quit'* ]]; }
        footer_on 30 || fail "no keys' line at the foot of 100x30: $(screen)"
        T resize-window -t top -x 40 -y 8
        until_true 10 footer_on 8 || fail "not redrawn for 40x8: $(screen)"
        kill -0 "$pid" || fail "top died on the resize"
        T resize-window -t top -x 140 -y 50
        until_true 10 footer_on 50 || fail "not redrawn for 140x50: $(screen)"
        [ "$(screen | sed -n 2p | cut -c1-8)" = "records " ] || fail "the header is gone after the resizes: $(screen)"
        finish q
        ;;
    narrow)
        [ "$(T display -p -t top '#{pane_width}')" = 80 ] || fail "the pane is not 80 columns wide"
        "$sender" "$GROUP" "$PORT" 5 cu2501 || fail "the loopback sender failed"
        # sixteen bytes of 0xff (64 characters as escapes), and sixteen of control codes
        "$sender" "$GROUP" "$PORT" 2 "$(printf '\xff%.0s' {1..16})" || fail "the loopback sender failed"
        "$sender" "$GROUP" "$PORT" 2 $'\e[2J\e[H\a\b\t\r\x01\x02\x03\x04\x05\x06' || fail "the loopback sender failed"
        until_true 10 shows 'records 9 ' || fail "the board did not count 9 records: $(screen)"
        board=$(screen)
        grep -qF '\xff\xff\xff~ ' <<<"$board" || fail "the 0xff identifier is not cut to the field's width: $board"
        grep -qF '\x1b[2J\x1b[H~ ' <<<"$board" || fail "the control codes are not cut to the field's width: $board"
        # last, bid, its volume, ask, its volume, volume, updates per second, and the time begun
        awk '$1 == "cu2501" { found = 1; ok = NF == 9 && $2 == 71004 && $3 $4 $5 $6 == "0000" && $7 == 50 &&
                 $8 ~ /^[0-9]+\.[0-9]$/ && $9 ~ /^093000/ }
             END { exit !(found && ok) }' <<<"$board" \
            || fail "the ordinary row's columns are not all on the 80-column screen: $board"
        grep -q '^instrument .* volume  upd/s ' <<<"$board" || fail "the title is cut before upd/s: $board"
        finish q
        ;;
    start_fails)
        ended 1 "a failed start"
        [ "$(tail -n 1 top.err)" = "vornmd top: the library did not start with missing.ini (its log above gives the reason)" ] \
            || fail "the reason is not the last line: $(cat top.err)"
        ;;
    *) fail "unknown mode $mode" ;;
esac
echo "top $mode: ok"
