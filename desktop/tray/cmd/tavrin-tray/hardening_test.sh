#!/usr/bin/env bash
# The binary carries Debian's hardening: PIE, full RELRO with immediate
# binding, the stack protector and fortified libc calls.
# Usage: hardening_test.sh BINARY
set -euo pipefail
binary=$1
failed=0
check() {
  local what=$1; shift
  if ! "$@" >/dev/null; then echo "missing: $what"; failed=1; fi
}
dynamic=$(readelf -d "$binary")
check "PIE (ELF type DYN)" grep -q "Type:.*DYN" <<<"$(readelf -h "$binary")"
check "PIE flag" grep -qE "FLAGS_1.*PIE" <<<"$dynamic"
check "BIND_NOW" grep -qE "BIND_NOW|FLAGS_1.*NOW" <<<"$dynamic"
check "GNU_RELRO segment" grep -q GNU_RELRO <<<"$(readelf -lW "$binary")"
symbols=$(readelf -W --dyn-syms "$binary")
check "stack protector (__stack_chk_fail)" grep -q __stack_chk_fail <<<"$symbols"
check "fortified calls (__*_chk)" grep -qE "__[a-z_]+_chk@" <<<"$symbols"
exit $failed
