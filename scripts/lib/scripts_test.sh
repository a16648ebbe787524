#!/usr/bin/env bash
# The project's commands behave like commands: -h/--help and bad switches,
# and install-deps waits for a package manager that holds its lock.
set -uo pipefail
cd "$(dirname "$0")/../.."
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# command, arguments, wanted exit status, text the output must hold
while IFS='|' read -r script args want text; do
  read -ra argv <<<"$args"
  out=$(timeout 20 "scripts/$script" "${argv[@]}" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$script $args exited $status, not $want: $out"
  [[ "$out" == *"$text"* ]] || fail "$script $args said: $out"
  [[ "$out" == *"usage: scripts/$script"* ]] || fail "$script $args shows no usage: $out"
done <<'TABLE'
run|-h|0|usage: scripts/run
run|--help|0|--host
run|--bogus|2|run: unknown argument "--bogus"
run|--host|2|run: --host needs a value
run|--host mars|2|run: unknown host "mars"
test|--help|0|TAVRIN_HOSTS
test|now|2|test: unknown argument "now"
package|-h|0|last line
package|--deb|2|package: unknown argument "--deb"
install-deps|--help|0|run|package|test
install-deps||2|install-deps: name a profile
install-deps|--host|2|install-deps: --host needs a value
install-deps|--host mars run|2|install-deps: unknown host "mars"
sign-manifest|--help|0|MANIFEST.minisig
sign-manifest|latest.json|2|sign-manifest: name the secret key with -s
sign-manifest|-s k.key -p k.pub|2|sign-manifest: name the manifest to sign
TABLE

# A manifest signed with a fresh key pair verifies with its public key,
# and the wrong public key is refused.
keys=$(mktemp -d)
minisign -G -W -p "$keys/k.pub" -s "$keys/k.key" >/dev/null
minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null
echo '{"version":"1.4.0"}' >"$keys/latest.json"
out=$(scripts/sign-manifest -s "$keys/k.key" -p "$keys/k.pub" "$keys/latest.json" 2>&1) ||
  fail "sign-manifest failed: $out"
minisign -V -q -p "$keys/k.pub" -m "$keys/latest.json" || fail "the signature does not verify"
grep -q '^trusted comment: timestamp:[0-9]*' "$keys/latest.json.minisig" ||
  fail "the signature carries no timestamp"
scripts/sign-manifest -s "$keys/k.key" -p "$keys/other.pub" "$keys/latest.json" >/dev/null 2>&1 &&
  fail "sign-manifest accepted a public key that is not the secret key's"
echo 'not json' >"$keys/bad.json"
scripts/sign-manifest -s "$keys/k.key" -p "$keys/k.pub" "$keys/bad.json" >/dev/null 2>&1 &&
  fail "sign-manifest signed what is not JSON"
[ -e "$keys/bad.json.minisig" ] && fail "sign-manifest wrote a signature of what is not JSON"
rm -rf "$keys"

# A package manager holds the lock for 3 s: the wait says so, then goes on.
source scripts/lib/package-manager.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/lock-frontend"
dpkg_locks=("$work/lock-frontend")
perl -e '
  use Fcntl qw(F_SETLKW F_WRLCK SEEK_SET);
  open(my $fh, "+<", $ARGV[0]) or die;
  my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
  fcntl($fh, F_SETLKW, $lock) or die;
  open(my $ready, ">", "$ARGV[0].held"); close($ready);
  sleep 3;
' "$work/lock-frontend" &
holder=$!
for _ in $(seq 50); do [ -e "$work/lock-frontend.held" ] && break; sleep 0.1; done
start=$(date +%s)
out=$(wait_for_package_manager 60)
status=$?
waited=$(($(date +%s) - start))
[ "$status" -eq 0 ] || fail "the wait failed: $out"
[[ "$out" == *"another package manager is running"* ]] || fail "the wait said: $out"
[ "$waited" -ge 1 ] || fail "the wait did not wait ($waited s)"
kill -0 "$holder" 2>/dev/null && fail "the wait ended while the lock was held"
wait "$holder"
# A lock held past the limit: a clear refusal.
perl -e '
  use Fcntl qw(F_SETLKW F_WRLCK SEEK_SET);
  open(my $fh, "+<", $ARGV[0]) or die;
  my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
  fcntl($fh, F_SETLKW, $lock) or die;
  sleep 5;
' "$work/lock-frontend" &
holder=$!
sleep 0.5
out=$(wait_for_package_manager 2 2>&1) && fail "a lock held past the limit was waited out"
[[ "$out" == *"still busy after 2 s"* ]] || fail "the refusal said: $out"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
# Free: no word, no wait.
out=$(wait_for_package_manager 60)
[ -z "$out" ] || fail "a free package manager was waited for: $out"

[ "$failures" -eq 0 ] && echo "scripts behave as commands"
exit "$failures"
