#!/usr/bin/env bash
# Checks the service unit as installed under ROOT: the service manager's security rating
# stays at most 2.5 ("OK") and its verify finds nothing, the unit's program and manual pages
# included.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 UNIT ROOT" >&2
  exit 2
fi
unit=$1 root=$2
command -v systemd-analyze >/dev/null ||
  { echo "unit: systemd-analyze is not installed; scripts/setup installs it" >&2; exit 1; }

report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
if [ -z "$level" ] || ! awk -v level="$level" 'BEGIN { exit !(level <= 2.5) }'; then
  printf '%s\n' "$report" | grep -v '✓' >&2
  echo "unit: exposure level ${level:-unknown} of $unit is above 2.5" >&2
  exit 1
fi
echo "unit: exposure level $level"

# verify loads the unit with its dependencies and checks that ExecStart= names a program:
# both are looked up under ROOT, which gets the host's own units beside the installed one.
mkdir -p "$root/lib/systemd/system"
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
if ! out=$(MANPATH="$root/usr/share/man:$root/usr/local/share/man" \
           systemd-analyze verify --root="$root" "$(basename "$unit")" 2>&1) || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  echo "unit: systemd-analyze verify of $unit is not clean" >&2
  exit 1
fi
echo "unit: verify clean"
