#!/usr/bin/env bash
# A resident program links no shared library beyond the ones named: the
# C++ standard library, fmt and the math library are linked in or not used,
# so the idle process maps nothing it hardly calls.
# Usage: needed_libraries_test.sh BINARY ALLOWED-SONAME...
set -euo pipefail
binary=$1
shift
failed=0
while read -r soname; do
  allowed=0
  for name in "$@" libc.so.6 "ld-linux-*.so.*"; do
    # shellcheck disable=SC2053  # the loader's name is a pattern
    [[ $soname == $name ]] && allowed=1
  done
  if [ "$allowed" -eq 0 ]; then
    echo "$(basename "$binary") links $soname"
    failed=1
  fi
done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
exit $failed
