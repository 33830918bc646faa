#!/usr/bin/env bash
# Fails if the shared library exports anything beyond the API class's two functions and its type
# information and virtual table: not its internals, nor the standard-library templates it
# instantiates, which would otherwise keep the default visibility their headers give them.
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
    "VornRegisterLineSpi(CVornNetShfeMdApi&, CVornNetShfeMdLineSpi*)"
    "VornCurrentRxInfo()"
    "VornRxTimeSourceName(EVornRxTimeSource)"
)
linker='^(_init|_fini|_edata|_end|__bss_start)$'

allowed_text=$(printf '%s\n' "${allowed[@]}")
bad=()
while IFS= read -r symbol; do
    [ -n "$symbol" ] || continue
    if ! grep -qxF -- "$symbol" <<<"$allowed_text" && ! grep -qE -- "$linker" <<<"$symbol"; then
        bad+=("$symbol")
    fi
done <<<"$symbols"

[ ${#bad[@]} -eq 0 ] || fail "the library exports more than its API: $(printf '\n  %s' "${bad[@]}")"
for required in "CVornNetShfeMdApi::CreateVornShfeMdApi()" "CVornNetShfeMdApi::DestroyVornShfeMdApi(CVornNetShfeMdApi&)" \
    "typeinfo for CVornNetShfeMdApi" "VornRegisterLineSpi(CVornNetShfeMdApi&, CVornNetShfeMdLineSpi*)" \
    "VornCurrentRxInfo()" "VornRxTimeSourceName(EVornRxTimeSource)"; do
    grep -qxF -- "$required" <<<"$symbols" || fail "the library does not export $required"
done
echo "exported symbols: only the API class's own"
