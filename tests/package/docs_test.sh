#!/usr/bin/env bash
# Keeps the documentation honest: the consumer shown in README.md is the one that the package test
# builds and runs, every relative link in README.md and docs/ leads to a file that exists, and no log
# excerpt quotes a source line number.
#
#   docs_test.sh <source dir>
set -euo pipefail
source=$1
. "$(dirname "$0")/lib.sh"
cd "$source"

# the first ```cpp block of README.md
shown=$(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' README.md)
[ -n "$shown" ] || fail "README.md shows no C++ consumer"
diff <(printf '%s\n' "$shown") examples/cmake-consumer/consumer.cpp >/dev/null \
    || fail "the consumer in README.md differs from examples/cmake-consumer/consumer.cpp:
$(diff <(printf '%s\n' "$shown") examples/cmake-consumer/consumer.cpp)"

broken=()
for doc in README.md docs/*.md; do
    dir=$(dirname "$doc")
    # inline links [text](target), without web addresses and without the #anchor part
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] && continue
        [ -e "$dir/$target" ] || broken+=("$doc -> $target")
    done < <(grep -o '\]([^)]*)' "$doc" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*://' || true)
done
[ ${#broken[@]} -eq 0 ] || fail "broken links: ${broken[*]}"

# Log excerpts show <line> for the library's source line numbers, which every edit of the source
# moves: "[src/X.cpp:123]" or "[InitUDP] [97]" would be out of date at the next change.
numbered=$(grep -nE '\.(cpp|h):[0-9]+\]|\[[A-Za-z_]{2,}\] \[[0-9]{1,5}\]' README.md docs/*.md || true)
[ -z "$numbered" ] || fail "log excerpts quote source line numbers; write <line> instead:
$numbered"

# the map of the sources names every folder of src/
unmapped=()
for folder in $(cd src && find . -mindepth 1 -type d -printf '%P\n'); do
    grep -qE "^ +${folder##*/}/ " docs/layout.md || unmapped+=("src/$folder")
done
[ ${#unmapped[@]} -eq 0 ] || fail "docs/layout.md does not map: ${unmapped[*]}"

echo "docs: README consumer matches the example, all links resolve, no excerpt quotes a line number, the map names every folder of src/"
