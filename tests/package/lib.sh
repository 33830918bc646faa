# Shared by the shell tests: failure reporting, a group and port of the test's own, a config file,
# and waiting for a file to show a text (bounded).

fail() { echo "FAIL: $*" >&2; exit 1; }

# A group and port derived from this shell's PID, because ctest runs tests in parallel.
# The 239.78.x.y range is apart from the one the C++ tests use.
unique_group_port() {
    local pid=$$
    GROUP="239.78.$(( (pid >> 8) & 255 )).$(( pid & 255 ))"
    # below the kernel's ephemeral ports, which senders take without SO_REUSEADDR
    PORT=$(( 10000 + pid % 20000 ))
}

# write_config <file> <group> <port>
write_config() {
    cat >"$1" <<EOF
[config]
log_level=15
cpucore=-1
multicast_addr=$2
multicast_port=$3
local_addr=127.0.0.1
EOF
}

# wait_for <file> <fixed text> <seconds>: 0 once the file holds the text, 1 when time is up.
wait_for() {
    local file=$1 text=$2 tries=$(( $3 * 10 ))
    while [ "$tries" -gt 0 ]; do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
        tries=$(( tries - 1 ))
    done
    return 1
}

# wait_joined <stdout file> <pid>: the receiver logs the join of its group as "... successful".
wait_joined() {
    local file=$1 pid=$2 tries=200
    while [ "$tries" -gt 0 ]; do
        grep -qF -- "] successful" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || fail "the receiver ended before joining its group: $(cat "$file")"
        sleep 0.1
        tries=$(( tries - 1 ))
    done
    kill -KILL "$pid" 2>/dev/null || true
    fail "the receiver did not join its group in 20 s: $(cat "$file")"
}

# log_file <dir>: the one log file the library wrote into <dir>.
log_file() {
    local files=("$1"/vorn_lx8_*.log)
    [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "expected one log file in $1, found: ${files[*]}"
    echo "${files[0]}"
}
