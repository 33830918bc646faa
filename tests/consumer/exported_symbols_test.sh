#!/usr/bin/env bash
# Fails if the shared library exports anything of its own beyond the API class's two functions and
# its type information and virtual table. Instantiations of the standard library's templates keep
# the default visibility its headers give them and are not the library's own.
#
#   exported_symbols_test.sh <libVornNetShfeMdApi.so>
set -euo pipefail
lib=$1
. "$(dirname "$0")/../package/lib.sh"

symbols=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //') || fail "nm failed on $lib"
allowed=(
    "CVornNetShfeMdApi::CreateVornShfeMdApi()"
    "CVornNetShfeMdApi::DestroyVornShfeMdApi(CVornNetShfeMdApi&)"
    "typeinfo for CVornNetShfeMdApi"
    "typeinfo name for CVornNetShfeMdApi"
    "vtable for CVornNetShfeMdApi"
)
internal='Vorn_Lx8::|CCommonLog|CIniReader|CUdpMultiReceiver|CSignalProcess|CNetShfeMdReceiver|Lx8ConfigInfo'

# the standard library's, a function template's with its return type first, the type information of
# function types that UBSan's function check emits, and the linker's own
foreign='^((typeinfo|typeinfo name|vtable|guard variable) for )?([A-Za-z_][A-Za-z0-9_]*( const)?[*&]* )?(std|__gnu_cxx)::'
foreign+='|^typeinfo (name )?for [^(]*\(.*\)$|^(_init|_fini|_edata|_end|__bss_start)$'

bad=()
while IFS= read -r symbol; do
    [ -n "$symbol" ] || continue
    if grep -qE -- "$internal" <<<"$symbol"; then
        bad+=("$symbol")
    elif ! printf '%s\n' "${allowed[@]}" | grep -qxF -- "$symbol" && ! grep -qE -- "$foreign" <<<"$symbol"; then
        bad+=("$symbol")
    fi
done <<<"$symbols"

[ ${#bad[@]} -eq 0 ] || fail "the library exports its own internals: $(printf '\n  %s' "${bad[@]}")"
for required in "CVornNetShfeMdApi::CreateVornShfeMdApi()" "CVornNetShfeMdApi::DestroyVornShfeMdApi(CVornNetShfeMdApi&)" \
    "typeinfo for CVornNetShfeMdApi"; do
    grep -qxF -- "$required" <<<"$symbols" || fail "the library does not export $required"
done
echo "exported symbols: only the API class's own, and standard-library instantiations"
