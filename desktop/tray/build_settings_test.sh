#!/usr/bin/env bash
# The release architecture comes from the processor a build targets, and a
# processor without a release name stops the configure step.
# Usage: build_settings_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

configure() {
  local processor=$1 dir="$scratch/$1"
  cmake -S "$source_dir" -B "$dir" -DTAVRIN_TESTS=OFF -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_SYSTEM_PROCESSOR="$processor" >"$dir.log" 2>&1
}

failed=0
while read -r processor arch; do
  if ! configure "$processor"; then
    echo "configure for $processor failed:"; cat "$scratch/$processor.log"; failed=1; continue
  fi
  header="$scratch/$processor/desktop/tray/generated/build_config.h"
  if ! grep -q "kArch = \"$arch\";" "$header"; then
    echo "$processor: expected architecture $arch in $header:"; grep kArch "$header"; failed=1
  fi
done <<'TABLE'
x86_64 amd64
aarch64 arm64
i686 386
armv7l arm
TABLE

for processor in riscv64 sparc64; do
  if configure "$processor"; then
    echo "configure for $processor succeeded; it should fail"; failed=1
  elif ! grep -q "unknown target processor \"$processor\"" "$scratch/$processor.log"; then
    echo "configure for $processor failed without naming the processor:"
    cat "$scratch/$processor.log"; failed=1
  fi
done
# Manifest keys: one or two minisign public keys, or the configure stops.
key=RWQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8w
keys_configure() {
  cmake -S "$source_dir" -B "$scratch/keys" -DTAVRIN_TESTS=OFF -DTAVRIN_MANIFEST_KEYS="$1" \
    >"$scratch/keys.log" 2>&1
}
if ! keys_configure "$key,$key"; then
  echo "configure with two manifest keys failed:"; cat "$scratch/keys.log"; failed=1
elif ! grep -q "kManifestKeys = \"$key,$key\";" "$scratch/keys/desktop/tray/generated/build_config.h"; then
  echo "the manifest keys are not in the build's header"; failed=1
fi
for bad in "not a key" "$key,$key,$key" "${key}x"; do
  if keys_configure "$bad"; then
    echo "configure with manifest keys \"$bad\" succeeded; it should fail"; failed=1
  elif ! grep -q "TAVRIN_MANIFEST_KEYS is not one or two minisign public keys" "$scratch/keys.log"; then
    echo "configure with bad manifest keys failed without saying why:"; cat "$scratch/keys.log"; failed=1
  fi
done
rm -rf "$scratch"
exit $failed
