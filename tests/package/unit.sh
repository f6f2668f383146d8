#!/usr/bin/env bash
# Checks the service unit as installed under ROOT: the service manager's security rating
# stays at most 2.5 ("OK") and its verify finds nothing, the unit's program and manual pages
# included. The same for the re-send's service and timer beside it, and for the unit with the
# example drop-in that writes the state file into node_exporter's directory.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 UNIT ROOT" >&2
  exit 2
fi
unit=$1 root=$2
command -v systemd-analyze >/dev/null ||
  { echo "unit: systemd-analyze is not installed; scripts/setup installs it" >&2; exit 1; }

# CheckExposure UNIT: the rating of the service UNIT is at most 2.5.
CheckExposure() {
  local report level
  report=$(systemd-analyze security --offline=yes --no-pager "$1" 2>&1) || true
  level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
  if [ -z "$level" ] || ! awk -v level="$level" 'BEGIN { exit !(level <= 2.5) }'; then
    printf '%s\n' "$report" | grep -v '✓' >&2
    echo "unit: exposure level ${level:-unknown} of $1 is above 2.5" >&2
    exit 1
  fi
  echo "unit: exposure level $level of $(basename "$1")"
}
units=$(dirname "$unit")
CheckExposure "$unit"
CheckExposure "$units/marlow-resend.service"

# verify loads the unit with its dependencies and checks that ExecStart= names a program:
# both are looked up under ROOT, which gets the host's own units beside the installed one.
mkdir -p "$root/lib/systemd/system"
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
# ExecReload= runs /bin/kill, which the package's dependency procps installs: an installed system
# has it, so ROOT gets the host's.
mkdir -p "$root/bin"
cp -n /bin/kill "$root/bin/kill"
# Verify UNIT...: systemd-analyze verify finds nothing.
Verify() {
  local out
  if ! out=$(MANPATH="$root/usr/share/man:$root/usr/local/share/man" \
             systemd-analyze verify --root="$root" "$@" 2>&1) || [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    echo "unit: systemd-analyze verify of $* is not clean" >&2
    exit 1
  fi
  echo "unit: verify of $* clean"
}
Verify "$(basename "$unit")" marlow-resend.timer marlow-resend.service

# The example drop-in, installed as the administrator would.
dropin=$(find "$root" -path '*/share/doc/marlow/examples/marlowd-textfile.conf' | head -n 1)
[ -n "$dropin" ] || { echo "unit: the example drop-in marlowd-textfile.conf is missing" >&2; exit 1; }
mkdir -p "$root/etc/systemd/system/marlowd.service.d" "$root/var/lib/prometheus/node-exporter"
cp "$dropin" "$root/etc/systemd/system/marlowd.service.d/textfile.conf"
Verify "$(basename "$unit")"
rm -r "$root/etc/systemd/system/marlowd.service.d"
