#!/usr/bin/env bash
# Builds everything and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/deps.sh

stage_started=$SECONDS
stage() {
    printf '\n== %s (previous stage: %ds)\n' "$*" $((SECONDS - stage_started))
    stage_started=$SECONDS
}

stage "build (warnings as errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

stage "tests"
scripts/netns.sh ctest --preset ci -j "$jobs"

stage "benchmarks: one smoke run each, nothing asserted about time"
scripts/bench.sh smoke build/ci

# Any sanitizer finding fails its test: report, then stop the process with an error.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

# Tests that drive external tools (cmake and cpack for the packages and the consumers, valgrind) or only read
# files stay out of the sanitizer stages: labels package, consumer, docs, valgrind. LeakSanitizer stands in
# for valgrind there.
stage "ASan+UBSan: build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

stage "ASan+UBSan: tests"
scripts/netns.sh ctest --preset asan -j "$jobs" --no-tests=error -LE '^(package|consumer|docs|valgrind)$'

# The threaded tests: the logger from many threads, signals while logging, the signal storm, receivers on
# several threads.
tsan_targets=(common_log_test signal_process_test hardening_signal_storm_test hardening_threaded_receivers_test)
tsan_tests='(^CommonLogThreads|^SignalProcessTest|/SignalStorm|^ThreadedReceivers)\.'
stage "TSan: build ${tsan_targets[*]}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"

stage "TSan: threaded tests"
scripts/netns.sh ctest --preset tsan -j "$jobs" --no-tests=error -R "$tsan_tests"

stage "fuzz: ${FUZZ_SECONDS:-20}s per target"
scripts/fuzz.sh

stage "static analysis: clang-tidy and cppcheck"
scripts/analyze.sh build/ci

stage "formatting (.clang-format)"
scripts/format.sh --check

stage "done"
