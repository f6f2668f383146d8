#!/usr/bin/env bash
# The installer under Wine: a file where the data directory goes fails the installation and
# is kept as it was; msiexec /i puts the programs into Program Files, makes the data
# directory in ProgramData with the example configuration and registers and starts the service;
# an upgrade (a later version of the same installer) keeps the data directory and a configuration
# changed since, and starts the service again; msiexec /x removes the programs and the service
# and leaves the data directory. Run by scripts/windows test, with WINEPREFIX set and a
# wineserver kept running; $1 is the Linux build, $2 the Windows one, whose marlow.msi and
# msi/ (the staged files) scripts/windows made.
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/marlow-installer-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# shellcheck source=tests/windows/common.sh
. "$src/tests/windows/common.sh"
programs=$WINEPREFIX/drive_c/Program\ Files/Marlow
data=$WINEPREFIX/drive_c/ProgramData/Marlow
run_msi() {
  wine msiexec /i "$(winpath "$1")" /qn /l*v "$(winpath "$work/msiexec.log")" \
    </dev/null >/dev/null 2>&1 || { fail "msiexec /i $(basename "$1")"; tail -n 40 "$work/msiexec.log" >&2 || true; }
}

# A file where the data directory goes: the installation fails and leaves the file as it was.
mkdir -p "$(dirname "$data")"
echo "the administrator's own" >"$data"
wine msiexec /i "$(winpath "$windows/marlow.msi")" /qn </dev/null >/dev/null 2>&1 &&
  fail "msiexec /i succeeded with a file where the data directory goes"
[ "$(cat "$data" 2>/dev/null)" = "the administrator's own" ] ||
  fail "the installation changed a file where the data directory goes"
rm -f "$data"

# Install: the programs, the example data, the service running on it.
run_msi "$windows/marlow.msi"
for program in marlowd.exe marlowctl.exe marlist.exe; do
  [ -f "$programs/$program" ] || fail "no $program in Program Files"
done
[ -f "$data/NAMES.NSF" ] && [ -f "$data/EVENTS4.NSF" ] || fail "no example configuration in ProgramData"
wait_state 4 || { fail "the installed service is not RUNNING"; w sc query marlowd >&2; }
grep -q "events will be forwarded" "$data/log.txt" 2>/dev/null ||
  fail "the installed service's log.txt does not say that it read the configuration"
w reg query 'HKLM\SYSTEM\CurrentControlSet\Services\marlowd' /v Environment >"$work/environment.out"
grep -q 'NNOTES_DATA=C:\\ProgramData\\Marlow\\\.' "$work/environment.out" &&
  grep -q 'MARLOW_KEEP_ALARMS=1' "$work/environment.out" ||
  { fail "the service's Environment value"; cat "$work/environment.out" >&2; }
first=$(task_pid "$data")

# A configuration changed since the install, and a file of the administrator's own.
NNOTES_DATA=$data "$linux/marlowctl" export >"$work/changed.toml"
sed -i 's/^interval = .*/interval = 7/' "$work/changed.toml"
NNOTES_DATA=$data "$linux/marlowctl" apply "$work/changed.toml" >/dev/null 2>&1 ||
  fail "the configuration could not be changed"
echo "kept" >"$data/notes.txt"
cp "$data/log.txt" "$work/log.before"

# The upgrade: the same installer at a later version.
(cd "$windows/msi" && wixl -a x64 -D Version=99.0.0 -o "$work/upgrade.msi" "$src/windows/marlow.wxs")
run_msi "$work/upgrade.msi"
wait_state 4 || { fail "the upgraded service is not RUNNING"; w sc query marlowd >&2; }
[ "$(task_pid "$data")" != "$first" ] || fail "the upgrade did not start the service anew"
NNOTES_DATA=$data "$linux/marlowctl" export | diff - "$work/changed.toml" >&2 ||
  fail "the upgrade did not keep the changed configuration"
[ "$(cat "$data/notes.txt" 2>/dev/null)" = kept ] || fail "the upgrade lost a file of the data directory"
cmp -s -n "$(stat -c %s "$work/log.before")" "$work/log.before" "$data/log.txt" ||
  fail "the upgrade did not keep log.txt"
[ "$(w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | grep -c 'DisplayName.*Marlow')" -eq 1 ] ||
  fail "not exactly one version is installed after the upgrade"

# Removal: the service stopped and gone, the programs gone, the data directory kept.
wine msiexec /x "$(winpath "$work/upgrade.msi")" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /x"
w sc query marlowd | grep -q "STATE" && fail "the service is still registered after the removal"
[ -e "$programs/marlowd.exe" ] && fail "marlowd.exe is still in Program Files after the removal"
[ -f "$data/NAMES.NSF" ] && [ -f "$data/notes.txt" ] && [ -f "$data/log.txt" ] ||
  fail "the removal did not keep the data directory"
tail -n 3 "$data/log.txt" | tr -d '\r' | grep -q "Termination complete\." || fail "the removal did not stop the task well"

[ "$failures" -eq 0 ] || exit 1
echo "windows installer: passed"
