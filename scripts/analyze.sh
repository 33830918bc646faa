#!/usr/bin/env bash
# Static analysis of the library and the toolkit: clang-tidy (.clang-tidy) and cppcheck, both from the
# build's compile_commands.json. Any finding fails.
# Usage: scripts/analyze.sh [build-dir]   (default build/ci, configured with the ci preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${1:-build/ci}
if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset ci >/dev/null
    build=build/ci
fi
jobs=${JOBS:-$(nproc)}

# The translation units of the library and the toolkit; headers come in through them (HeaderFilterRegex).
# cppcheck gets a database of those alone.
units_db=$build/analyze_commands.json
mapfile -t units < <(python3 -c '
import json, os, sys
db, root, out = sys.argv[1:4]
seen, kept = set(), []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in ("public", "src", "tools") and rel not in seen:
        seen.add(rel)
        kept.append(entry)
        print(rel)
json.dump(kept, open(out, "w"), indent=1)
' "$build/compile_commands.json" "$root" "$units_db")
[ ${#units[@]} -gt 0 ] || { echo "analyze: no library or tool sources in $build" >&2; exit 2; }
status=0

echo "analyze: clang-tidy over ${#units[@]} files"
tidy_log=$(mktemp)
if ! printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$tidy_log" 2>&1; then
    status=1
fi
# clang-tidy reports its warning counts on stderr even when nothing is left; show the findings only.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
    "$tidy_log" || true
rm -f "$tidy_log"

echo "analyze: cppcheck"
mkdir -p "$build/cppcheck"
if ! cppcheck --project="$units_db" --enable=warning,style,performance,portability --std=c++17 \
    --inline-suppr --error-exitcode=1 --quiet -j "$jobs" --cppcheck-build-dir="$build/cppcheck" \
    --suppressions-list=scripts/cppcheck.supp \
    --template='{file}:{line}: {severity}: {message} [{id}]'; then
    status=1
fi

if [ $status -ne 0 ]; then
    echo "analyze: findings above" >&2
else
    echo "analyze: clean"
fi
exit $status
