# Waiting for the package manager: another apt or dpkg (unattended upgrades,
# a software centre) holds its locks for minutes at a time. Sourced by
# scripts/install-deps.

# The locks apt and dpkg take; DPKG_LOCKS replaces the list (for tests).
dpkg_locks=(${DPKG_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock})

# True while a process holds one of the locks (an fcntl lock, as dpkg takes).
package_manager_busy() {
  local lock
  for lock in "${dpkg_locks[@]}"; do
    [ -e "$lock" ] || continue
    perl -e '
      use Fcntl qw(F_GETLK F_WRLCK F_UNLCK SEEK_SET);
      open(my $fh, "<", $ARGV[0]) or exit 1;
      my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
      fcntl($fh, F_GETLK, $lock) or exit 1;
      exit((unpack("s", $lock))[0] == F_UNLCK ? 1 : 0);
    ' "$lock" && return 0
  done
  return 1
}

# "10 minutes", or "5 s" below a minute.
say_duration() {
  if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) minutes"; else echo "$1 s"; fi
}

# Waits, saying so, until no lock is held, at most $1 seconds (default 600).
wait_for_package_manager() {
  local limit=${1:-600} waited=0
  while package_manager_busy; do
    if [ "$waited" -eq 0 ]; then
      echo "another package manager is running: waiting for it to finish (at most $(say_duration "$limit"))"
    fi
    if [ "$waited" -ge "$limit" ]; then
      echo "the package manager is still busy after $(say_duration "$limit"): try again later" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  [ "$waited" -eq 0 ] || echo "the package manager is free again after ${waited} s"
}
