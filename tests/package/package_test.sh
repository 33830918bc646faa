#!/usr/bin/env bash
# Packs the build with cpack, installs the .deb with dpkg into a scratch root with a package
# database of its own (the host's stays untouched), checks what is in it, builds
# examples/cmake-consumer against that root (CMake, pkg-config and plain -I/-L/-l), runs each result
# against a loopback sender, and removes the package again. The libraries lie in Debian's multiarch
# directory, and lintian reports no error on any .deb. With the AF_XDP module built, checks that it is
# a package of its own that alone depends on libxdp and libbpf.
#
#   package_test.sh <build dir> <source dir> <sender> <vornmd built: ON|OFF> <module built: ON|OFF>
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") sender=$(realpath "$3") with_vornmd=$4 with_xdp=$5
. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.txt" 2>&1 \
    || fail "cpack failed: $(cat "$tmp/cpack.txt")"
debs=("$tmp"/out/*.deb)
tgzs=("$tmp"/out/*.tar.gz)
libraries=("$tmp"/out/vornnetshfemdapi_*.deb)
modules=("$tmp"/out/vornnetshfemdapi-xdp_*.deb)
expected_debs=1
[ "$with_xdp" = ON ] && expected_debs=2
[ ${#debs[@]} -eq $expected_debs ] && [ -f "${libraries[0]}" ] \
    || fail "expected $expected_debs .deb, cpack made: $(ls "$tmp/out")"
deb=${libraries[0]}
# Debian's multiarch directory, where the libraries, the CMake package and the pkg-config file lie in
# every layout
libdir=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# what Debian's package checker calls an error, on each package
for package in "${debs[@]}"; do
    lintian --fail-on error --tag-display-limit 0 "$package" >"$tmp/lintian.txt" 2>&1 \
        || fail "lintian reports errors on $(basename "$package"): $(grep -v 'root privileges' "$tmp/lintian.txt")"
done
[ ${#tgzs[@]} -eq 1 ] && [ -f "${tgzs[0]}" ] || fail "expected one .tar.gz, cpack made: $(ls "$tmp/out")"

# scratch_root <dir> <deb>: a root that dpkg can install into. Its database lists the packages the
# .deb depends on as the host has them, so that dpkg checks the Depends against this host; the
# maintainer scripts run chrooted into it, with a shell and ldconfig of its own.
scratch_root() {
    local root=$1 deb=$2 depends lib
    mkdir -p "$root"/var/lib/dpkg/{info,updates} "$root"/{bin,sbin,etc}
    depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g')
    # shellcheck disable=SC2086  # package names are words
    dpkg-query -s $depends >"$root/var/lib/dpkg/status" || fail "the host lacks a package the .deb depends on: $depends"
    cp /bin/sh "$root/bin/sh"
    cp /sbin/ldconfig "$root/sbin/ldconfig"
    touch "$root/etc/ld.so.conf"
    for lib in $(ldd /bin/sh | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$lib")"
        cp "$lib" "$root$lib"
    done
}

# dpkg on the scratch root: its own database, its own log
scratch_dpkg() { dpkg --root="$tmp/root" --log="$tmp/dpkg.log" "$@"; }

host_status_before=$(md5sum </var/lib/dpkg/status)
host_package_before=$(dpkg-query -W vornnetshfemdapi 2>/dev/null || true)
scratch_root "$tmp/root" "$deb"
scratch_dpkg -i "$deb" >"$tmp/dpkg-install.txt" 2>&1 \
    || fail "dpkg -i into the scratch root failed: $(cat "$tmp/dpkg-install.txt")"
[ "$(dpkg-query --admindir="$tmp/root/var/lib/dpkg" -W -f='${Status}' vornnetshfemdapi)" = "install ok installed" ] \
    || fail "the scratch database does not list the package as installed: $(cat "$tmp/dpkg-install.txt")"
PREFIX=$tmp/root/usr

# what the package must hold, relative to the prefix
expected=(
    include/VornNetShfeMdApi.h
    include/VornNetShfeMdStruct.h
    include/VornNetShfeMdLines.h
    include/VornNetShfeMdRxInfo.h
    include/VornNetShfeMdStats.h
    "$libdir"/libVornNetShfeMdApi.so.1.1.1
    "$libdir"/cmake/VornNetShfeMdApi/VornNetShfeMdApiConfig.cmake
    "$libdir"/cmake/VornNetShfeMdApi/VornNetShfeMdApiConfigVersion.cmake
    "$libdir"/cmake/VornNetShfeMdApi/VornNetShfeMdApiTargets.cmake
    "$libdir"/pkgconfig/VornNetShfeMdApi.pc
    share/doc/vornnetshfemdapi/copyright
    share/doc/vornnetshfemdapi/changelog.gz
    share/doc/VornNetShfeMdApi/README.md
    share/doc/VornNetShfeMdApi/docs/configuration.md
    share/doc/VornNetShfeMdApi/examples/step_md.cpp
    share/doc/VornNetShfeMdApi/examples/print_md.cpp
    share/doc/VornNetShfeMdApi/examples/cmake-consumer/CMakeLists.txt
)
[ "$with_vornmd" = ON ] && expected+=(bin/vornmd)
[ "$with_vornmd" = ON ] && expected+=(lib/systemd/system/vornmd-stat.service)
for f in "${expected[@]}"; do
    [ -f "$PREFIX/$f" ] || fail "the .deb lacks $f"
done
[ "$(readlink "$PREFIX/$libdir/libVornNetShfeMdApi.so.1")" = libVornNetShfeMdApi.so.1.1.1 ] \
    || fail "$libdir/libVornNetShfeMdApi.so.1 is not a link to libVornNetShfeMdApi.so.1.1.1"
[ "$(readlink "$PREFIX/$libdir/libVornNetShfeMdApi.so")" = libVornNetShfeMdApi.so.1 ] \
    || fail "$libdir/libVornNetShfeMdApi.so is not a link to libVornNetShfeMdApi.so.1"
soname=$(objdump -p "$PREFIX/$libdir/libVornNetShfeMdApi.so.1.1.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libVornNetShfeMdApi.so.1 ] || fail "SONAME is '$soname'"
# the exporter's unit is shipped, not enabled: no maintainer script touches systemd
dpkg-deb -e "$deb" "$tmp/control"
if grep -lE 'systemctl|deb-systemd' "$tmp/control"/* 2>/dev/null; then
    fail "a maintainer script of the .deb enables or starts a unit"
fi
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libc6 <<<"$depends" || fail "the .deb declares no dependency on libc6"
# the library loads and receives on a host without libxdp and libbpf
! grep -qE 'libxdp|libbpf' <<<"$depends" || fail "the library's .deb depends on libxdp or libbpf: $depends"
needed=$(objdump -p "$PREFIX/$libdir/libVornNetShfeMdApi.so.1.1.1")
! grep -qE 'NEEDED +lib(xdp|bpf)' <<<"$needed" || fail "the library links libxdp or libbpf"
if [ "$with_xdp" = ON ]; then
    module=${modules[0]}
    [ -f "$module" ] || fail "no package of the AF_XDP module: $(ls "$tmp/out")"
    recommends=$(dpkg-deb -f "$deb" Recommends)
    grep -q '^vornnetshfemdapi-xdp (= ' <<<"$recommends" \
        || fail "the library's .deb does not recommend the module: $recommends"
    module_depends=$(dpkg-deb -f "$module" Depends)
    for needed in 'vornnetshfemdapi (= ' libxdp1 libbpf1; do
        grep -qF -- "$needed" <<<"$module_depends" || fail "the module's .deb does not depend on $needed: $module_depends"
    done
    dpkg -x "$module" "$tmp/module"
    [ -f "$tmp/module/usr/$libdir/libVornNetShfeMdXdp.so.1.1.1" ] && \
        [ "$(readlink "$tmp/module/usr/$libdir/libVornNetShfeMdXdp.so.4")" = libVornNetShfeMdXdp.so.1.1.1 ] \
        || fail "the module is not beside the library, under its SONAME: $(dpkg-deb -c "$module")"
fi

# cmake --install puts down the same tree
cmake --install "$build" --prefix "$tmp/installed" >"$tmp/install.txt" 2>&1 \
    || fail "cmake --install failed: $(cat "$tmp/install.txt")"
for f in "${expected[@]}" "$libdir"/libVornNetShfeMdApi.so.1 "$libdir"/libVornNetShfeMdApi.so; do
    [ -e "$tmp/installed/$f" ] || fail "cmake --install did not put down $f"
done

# the tarball holds the same tree under one top directory, the module included
tar -tzf "${tgzs[0]}" >"$tmp/tgz.txt"
in_tarball=("${expected[@]}" "$libdir"/libVornNetShfeMdApi.so.1 "$libdir"/libVornNetShfeMdApi.so)
[ "$with_xdp" = ON ] && in_tarball+=("$libdir"/libVornNetShfeMdXdp.so.4)
for f in "${in_tarball[@]}"; do
    grep -q "^[^/]*/$f\$" "$tmp/tgz.txt" || fail "the tarball lacks $f"
done

# build the consumer three ways against the unpacked root
cp -r "$source/examples/cmake-consumer" "$tmp/consumer"
cd "$tmp/consumer"
cmake -S . -B "$tmp/consumer-deb" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" >"$tmp/configure.txt" 2>&1 \
    || fail "configuring the consumer failed: $(cat "$tmp/configure.txt")"
cmake --build "$tmp/consumer-deb" >"$tmp/build.txt" 2>&1 || fail "building the consumer failed: $(cat "$tmp/build.txt")"

export PKG_CONFIG_PATH=$PREFIX/$libdir/pkgconfig
g++ -std=c++17 consumer.cpp $(pkg-config --cflags --libs VornNetShfeMdApi) \
    -Wl,-rpath,"$(pkg-config --variable=libdir VornNetShfeMdApi)" -o consumer-pc \
    || fail "building with pkg-config failed"
g++ -std=c++17 consumer.cpp -I"$PREFIX/include" -L"$PREFIX/$libdir" -lVornNetShfeMdApi \
    -Wl,-rpath,"$PREFIX/$libdir" -o consumer-plain \
    || fail "building with -I/-L/-l failed"

# run_consumer <executable>: receives three records, stops on SIGTERM with 0.
run_consumer() {
    local exe=$1 dir
    dir=$(mktemp -d "$tmp/run-XXXXXX")
    unique_group_port
    write_config "$dir/md.ini" "$GROUP" "$PORT"
    (cd "$dir" && exec "$exe" md.ini >"$dir/out.txt" 2>&1) &
    local pid=$!
    wait_joined "$dir/out.txt" "$pid"
    "$sender" "$GROUP" "$PORT" 3 cu2501 || fail "sender failed"
    wait_for "$dir/out.txt" "cu2501 last_px=71002 volume=30" 10 \
        || { kill -KILL "$pid"; fail "$exe did not print the third record: $(cat "$dir/out.txt")"; }
    kill -TERM "$pid"
    local rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || fail "$exe exited with $rc after SIGTERM: $(cat "$dir/out.txt")"
    [ "$(grep -c '^cu2501 last_px=' "$dir/out.txt")" -eq 3 ] || fail "$exe printed: $(cat "$dir/out.txt")"
    grep -q "received signal 15" "$(log_file "$dir")" || fail "$exe's log has no signal report"
    # the library is found in the package root, not in the build tree
    local loaded
    loaded=$(ldd "$exe" | awk '$1 == "libVornNetShfeMdApi.so.1" { print $3 }')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$PREFIX/$libdir/libVornNetShfeMdApi.so.1")" ] \
        || fail "$exe does not load the packaged library: $(ldd "$exe")"
}

run_consumer "$tmp/consumer-deb/consumer"
run_consumer "$tmp/consumer/consumer-pc"
run_consumer "$tmp/consumer/consumer-plain"

# removed again: every file it brought is gone, and the host's database never saw it
scratch_dpkg --purge vornnetshfemdapi >"$tmp/dpkg-purge.txt" 2>&1 \
    || fail "dpkg --purge in the scratch root failed: $(cat "$tmp/dpkg-purge.txt")"
left=$(find "$tmp/root/usr" \( -type f -o -type l \) 2>/dev/null || true)
[ -z "$left" ] || fail "the package left files behind: $left"
dpkg-query --admindir="$tmp/root/var/lib/dpkg" -W vornnetshfemdapi >/dev/null 2>&1 \
    && fail "the scratch database still knows the package"
[ "$(md5sum </var/lib/dpkg/status)" = "$host_status_before" ] || fail "the host's package database changed"
[ "$(dpkg-query -W vornnetshfemdapi 2>/dev/null || true)" = "$host_package_before" ] \
    || fail "the host's record of vornnetshfemdapi changed"

# the tarball, unpacked anywhere, is a prefix of its own
mkdir -p "$tmp/tarball"
tar -xzf "${tgzs[0]}" -C "$tmp/tarball" --strip-components=1
PREFIX=$tmp/tarball
cmake -S "$tmp/consumer" -B "$tmp/consumer-tgz" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" >"$tmp/configure-tgz.txt" 2>&1 \
    || fail "configuring the consumer against the tarball failed: $(cat "$tmp/configure-tgz.txt")"
cmake --build "$tmp/consumer-tgz" >"$tmp/build-tgz.txt" 2>&1 \
    || fail "building the consumer against the tarball failed: $(cat "$tmp/build-tgz.txt")"
run_consumer "$tmp/consumer-tgz/consumer"
if [ "$with_vornmd" = ON ]; then
    "$PREFIX/bin/vornmd" --version >/dev/null || fail "the packaged vornmd does not run"
fi
echo "package: lintian clean, .deb installed with dpkg into a scratch root and purged again, .tar.gz complete; consumer built with CMake, pkg-config and -l against the .deb and with CMake against the tarball, and ran"
