#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and uses the result as a user
# would, with nothing from the source or build tree:
#   find_package   builds project/ with find_package(VornNetShfeMdApi CONFIG) and runs it
#   pkg_config     builds project/consumer.cpp with pkg-config's flags and runs it
#   headers        compiles each installed header alone, warnings as errors
#
#   install_test.sh <mode> <build dir> <c++ compiler> [extra compile and link flags]
set -euo pipefail
mode=$1 build=$2 cxx=$3 extra=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../package/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.txt" 2>&1 \
    || fail "cmake --install failed: $(cat "$tmp/install.txt")"
libs=$(find "$prefix" -name 'libVornNetShfeMdApi.so.*.*.*' -type f)
[ "$(echo "$libs" | wc -l)" -eq 1 ] && [ -n "$libs" ] || fail "expected one installed library, found: $libs"
libdir=$(dirname "$libs")

# run_consumer <executable>: in a directory of its own, since the library writes its log there
run_consumer() {
    local dir
    dir=$(mktemp -d "$tmp/run-XXXXXX")
    (cd "$dir" && exec "$1") >"$dir/out.txt" 2>&1 || fail "$1 failed: $(cat "$dir/out.txt")"
    grep -q "^consumer: received inst_no=4242 inst_id=cu2501$" "$dir/out.txt" \
        || fail "$1 did not report its record: $(cat "$dir/out.txt")"
    # captured first: grep -q stops reading at the first match, and ldd may then die of SIGPIPE
    local loaded
    loaded=$(ldd "$1") || fail "ldd $1 failed"
    grep -qF -- "=> $libdir/libVornNetShfeMdApi.so.1 " <<<"$loaded" \
        || fail "$1 does not load the installed library: $loaded"
}

case $mode in
    find_package)
        cp -r "$here/project" "$tmp/project"
        cmake -S "$tmp/project" -B "$tmp/project/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
            >"$tmp/configure.txt" 2>&1 || fail "configuring the consumer failed: $(cat "$tmp/configure.txt")"
        cmake --build "$tmp/project/build" >"$tmp/build.txt" 2>&1 \
            || fail "building the consumer failed: $(cat "$tmp/build.txt")"
        run_consumer "$tmp/project/build/consumer"
        ;;
    pkg_config)
        pcs=$(find "$prefix" -name VornNetShfeMdApi.pc)
        [ -n "$pcs" ] || fail "no VornNetShfeMdApi.pc installed"
        export PKG_CONFIG_PATH
        PKG_CONFIG_PATH=$(dirname "$pcs")
        flags=$(pkg-config --cflags --libs VornNetShfeMdApi) || fail "pkg-config does not know the library"
        # shellcheck disable=SC2086  # the flags are words
        "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $extra "$here/project/consumer.cpp" $flags \
            -o "$tmp/consumer" || fail "building with '$flags' failed"
        LD_LIBRARY_PATH=$libdir run_consumer "$tmp/consumer"
        ;;
    headers)
        headers=("$prefix"/include/*.h)
        [ -f "${headers[0]}" ] || fail "no headers installed under $prefix/include"
        for header in "${headers[@]}"; do
            name=$(basename "$header")
            printf '#include <%s>\n' "$name" >"$tmp/alone.cpp"
            "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -c "$tmp/alone.cpp" \
                -o "$tmp/alone.o" 2>"$tmp/alone.txt" || fail "$name does not compile alone: $(cat "$tmp/alone.txt")"
        done
        # the counters block's layout is for readers in C as well
        stats=$prefix/include/VornNetShfeMdStats.h
        [ -f "$stats" ] || fail "VornNetShfeMdStats.h is not installed"
        printf '#include <VornNetShfeMdStats.h>\nint main(void) { return (int)VornStatsBucketOf(1000) - 300; }\n' \
            >"$tmp/alone.c"
        "${VORN_CC:-cc}" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -c "$tmp/alone.c" \
            -o "$tmp/alone_c.o" 2>"$tmp/alone.txt" || fail "VornNetShfeMdStats.h does not compile as C: $(cat "$tmp/alone.txt")"
        echo "headers: ${#headers[@]} installed headers compile alone, the counters block's also as C"
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac
