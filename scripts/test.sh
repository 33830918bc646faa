#!/usr/bin/env bash
# Builds everything and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/deps.sh

stage() { printf '\n== %s\n' "$*"; }

stage "build (warnings as errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

stage "tests"
scripts/netns.sh ctest --preset ci -j "$jobs"

stage "benchmarks: one smoke run each, nothing asserted about time"
scripts/bench.sh smoke build/ci
