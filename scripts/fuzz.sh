#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one for a bounded time, starting from its seed
# corpus and its regression inputs. A crash, a sanitizer finding, a leak, a timeout or running out of
# memory fails the run and leaves the input in the build's artifacts folder.
#
#   scripts/fuzz.sh                     every target, FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh    a longer run
#   scripts/fuzz.sh ini_reader_fuzz     one target
#
# FUZZ_BUILD_DIR (default build/fuzz) picks the build folder. An input that found a fault belongs, once the
# fault is fixed, in tests/fuzz/regression/<target>/: the test suite replays those in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD_DIR:-build/fuzz}
all_targets=(ini_reader_fuzz lx8_config_fuzz text_buffer_fuzz packet_decoder_fuzz stats_block_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

work=$build/fuzz-work
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
    seeds=tests/fuzz/corpus/$target
    regression=tests/fuzz/regression/$target
    [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds" >&2; exit 2; }
    # New inputs go to a scratch corpus, so that a run never changes the checked-in ones.
    rm -rf "${work:?}/$target"
    mkdir -p "$work/$target" "$regression"
    extra=()
    case $target in
        ini_reader_fuzz | lx8_config_fuzz) extra=(-dict=tests/fuzz/ini.dict -max_len=65536) ;;
        text_buffer_fuzz | packet_decoder_fuzz) extra=(-max_len=4096) ;;
        # a block with its histogram is some 18 KiB
        stats_block_fuzz) extra=(-max_len=32768) ;;
    esac
    printf '\n== fuzz %s for %ss\n' "$target" "$seconds"
    if ! "$build/tests/fuzz/$target" "$work/$target" "$seeds" "$regression" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "${extra[@]}" 2>"$build/$target.log"; then
        tail -n 60 "$build/$target.log" >&2
        failed+=("$target")
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$build/$target.log" || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: FAILED: ${failed[*]}; inputs in $root/$artifacts" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets clean for ${seconds}s each"
