#!/usr/bin/env bash
# Runs the benchmarks.
#   scripts/bench.sh smoke [BUILD_DIR]    each benchmark once with tiny counts; asserts nothing
#                                         about time (CI; default build/ci)
#   scripts/bench.sh figures [BUILD_DIR [VORNMD_BENCH_OPTION...]]
#                                         the figures of docs/performance.md on this machine
#                                         (Release build; default build/perf-release; minutes),
#                                         e.g. --recv-cpu 6 --send-cpu 7 away from other work;
#                                         the microbenchmarks run on CPU $VORN_BENCH_CPU (default 2)
# Both run inside a private network namespace (scripts/netns.sh) with only loopback up.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
if [ "${VORN_IN_NETNS:-}" != 1 ]; then
    exec scripts/netns.sh "$0" "$@"
fi

smoke() {
    local build=${1:-build/ci}
    "$build/bench/recv_step_bench" --benchmark_min_time=0.01
    "$build/bench/runtime_bench" --benchmark_min_time=0.01
    "$build/bench/recv_step_count" library-datagram 1000
    "$build/bench/recv_step_count" bare-datagram 1000
    "$build/bench/recv_step_count" batch-datagram 1000
    "$build/tools/vornmd/vornmd" bench --count 2000 --rounds 1 --hgrm "${TMPDIR:-/tmp}/vornmd-bench-smoke.hgrm"
    "$build/tools/vornmd/vornmd" bench --count 2000 --rounds 1 --receiver all --recv-batch 8
    rm -f "${TMPDIR:-/tmp}"/vornmd-bench-smoke.{library,bare}.hgrm
    # built with the AF_XDP module only
    if [ -x "$build/bench/xdp_drain" ]; then
        "$build/bench/xdp_drain" 2 1 20
    fi
}

# Instructions per step as callgrind counts them: only the functions that run the steps.
count_steps() {
    local build=$1 mode=$2 steps=100000 out log
    out=$(mktemp)
    # captured first: a grep -q that stops reading early can kill the writer with SIGPIPE
    log=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='vorn_count_*' \
        "$build/bench/recv_step_count" "$mode" "$steps" 2>&1)
    grep -q 'Collected' <<<"$log"
    callgrind_annotate "$out" | awk -v mode="$mode" -v n="$steps" '
        /PROGRAM TOTALS/ { gsub(",", "", $1); printf "%-18s %8.1f instructions per step\n", mode, $1 / n }'
    rm -f "$out"
}

figures() {
    local build=${1:-build/perf-release}
    local options=("${@:2}")
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON \
        -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target recv_step_bench runtime_bench recv_step_count vornmd >/dev/null
    cmake --build "$build" --target xdp_drain >/dev/null 2>&1 || true
    for mode in library-empty bare-empty library-datagram bare-datagram batch-empty batch-datagram; do
        count_steps "$build" "$mode"
    done
    for b in recv_step_bench runtime_bench; do
        taskset -c "${VORN_BENCH_CPU:-2}" "$build/bench/$b" --benchmark_min_time=0.2 --benchmark_repetitions=12 \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    done
    "$build/tools/vornmd/vornmd" bench --rate 100000 --count 1000000 --rounds 5 "${options[@]}"
    # one sender cannot outrun one receiver on loopback; four can
    "$build/tools/vornmd/vornmd" bench --rate max --count 1000000 --rounds 5 "${options[@]}"
    "$build/tools/vornmd/vornmd" bench --rate max --senders 4 --count 1000000 --rounds 5 "${options[@]}"
    # batch mode: its latency on a quiet feed (against the first run, without a batch), and against
    # both bare loops where even a batched receiver is the bottleneck: eight senders, on the eight
    # CPUs from --send-cpu on
    "$build/tools/vornmd/vornmd" bench --rate 100000 --count 1000000 --rounds 5 --recv-batch 32 "${options[@]}"
    "$build/tools/vornmd/vornmd" bench --rate max --senders 8 --count 1000000 --rounds 5 --receiver all \
        --recv-batch 32 "${options[@]}"
    if [ -x "$build/bench/xdp_drain" ]; then
        for queues in 1 4; do
            taskset -c "${VORN_BENCH_CPU:-2}" "$build/bench/xdp_drain" "$queues" 21 200
        done
    fi
}

case $mode in
    smoke) smoke "${@:2}" ;;
    figures) figures "${@:2}" ;;
    *) echo "usage: scripts/bench.sh smoke|figures [BUILD_DIR]" >&2; exit 2 ;;
esac
