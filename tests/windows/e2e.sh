#!/usr/bin/env bash
# The Windows programs under Wine on the example data, against the Linux build's: marlist's
# report (also from a data directory with non-ASCII letters), marlowctl's apply, export, check,
# status and reload, marlowd's commands through cmd.exe with the exact values, Disk.C.Free from
# the drive, a second task refused, a stop during a command kept, and Ctrl-C (Wine turns SIGINT into it) ending
# the task with "Termination complete." and 0. Run by scripts/windows test, with WINEPREFIX set
# and a wineserver kept running; $1 is the Linux build, $2 the Windows one.
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/marlow-windows-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# The Windows name of a Linux path: Wine's Z: drive is the root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Waits up to 30 s for a line matching $2 in the file $1.
wait_for() {
  for _ in $(seq 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

data=$work/data
MARLOWCTL=$linux/marlowctl "$src/examples/make-data" "$data" /bin/true >"$work/make-data.log" 2>&1

# marlist: the same report as on Linux, line endings aside.
NNOTES_DATA=$data "$linux/marlist" >"$work/marlist.linux" 2>&1
NNOTES_DATA=$(winpath "$data") wine "$windows/marlist.exe" >"$work/marlist.windows" 2>&1 </dev/null
if ! diff <(tr -d '\r' <"$work/marlist.windows") "$work/marlist.linux" >"$work/marlist.diff"; then
  fail "marlist.exe's report differs from marlist's"; cat "$work/marlist.diff" >&2
fi

# A data directory with non-ASCII letters: the same report, and apply writes there.
wide=$work/Daten-Äöü-データ
cp -r "$data" "$wide"
NNOTES_DATA=$(winpath "$wide") wine "$windows/marlist.exe" >"$work/marlist.wide" 2>&1 </dev/null
diff <(tr -d '\r' <"$work/marlist.wide") "$work/marlist.linux" >&2 ||
  fail "marlist.exe's report from a non-ASCII data directory differs"
NNOTES_DATA=$data "$linux/marlowctl" export >"$work/wide.toml"
sed -i 's/^interval = .*/interval = 9/' "$work/wide.toml"
NNOTES_DATA=$(winpath "$wide") wine "$windows/marlowctl.exe" apply "$(winpath "$work/wide.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply in a non-ASCII data directory"; cat "$work/apply.out" >&2; }
NNOTES_DATA=$wide "$linux/marlowctl" export | diff - "$work/wide.toml" >&2 ||
  fail "apply in a non-ASCII data directory wrote otherwise"

# marlowctl: apply writes on Windows paths what it writes on Linux (a new EVENTS4.NSF, then one
# put in the old one's place), export reads it back the same, and check passes it.
NNOTES_DATA=$data "$linux/marlowctl" export >"$work/configuration.toml"
sed 's/^interval = .*/interval = 7/' "$work/configuration.toml" >"$work/changed.toml"
applied=$work/applied
mkdir "$applied"
cp "$data/NAMES.NSF" "$applied/"
for text in configuration changed; do
  NNOTES_DATA=$(winpath "$applied") wine "$windows/marlowctl.exe" apply \
    "$(winpath "$work/$text.toml")" >"$work/apply.out" 2>&1 </dev/null ||
    { fail "marlowctl.exe apply of $text.toml"; cat "$work/apply.out" >&2; }
  NNOTES_DATA=$applied "$linux/marlowctl" export >"$work/exported.toml" 2>&1
  diff "$work/exported.toml" "$work/$text.toml" >&2 || fail "apply of $text.toml wrote otherwise"
done
NNOTES_DATA=$(winpath "$applied") wine "$windows/marlowctl.exe" export >"$work/export.windows" \
  2>&1 </dev/null || fail "marlowctl.exe export"
diff <(tr -d '\r' <"$work/export.windows") "$work/changed.toml" >&2 ||
  fail "marlowctl.exe export differs from what was applied"
ls -A "$applied" | grep -q '^\.EVENTS4' && fail "apply left a new file behind"
# The example's forwarder, /bin/true, is no command on Windows: a warning about this machine.
NNOTES_DATA=$(winpath "$data") wine "$windows/marlowctl.exe" check >"$work/check.out" 2>&1 </dev/null &&
  fail "marlowctl.exe check found /bin/true on Windows"
tr -d '\r' <"$work/check.out" | grep -qx "0 findings, 2 warnings about this machine" ||
  { fail "marlowctl.exe check of the example"; cat "$work/check.out" >&2; }

# A rule that reads %MARLOW_VALUE% on its command line, which cmd.exe expands before it parses
# the line, is warned of, with the variable named.
{ cat "$work/changed.toml"; printf '\n[[rule]]\nevent = "Resource"\nseverity = "abnormal"\n'
  printf 'command = "cmd"\narguments = "/c echo %%MARLOW_VALUE%%"\n'; } >"$work/expands.toml"
NNOTES_DATA=$(winpath "$applied") wine "$windows/marlowctl.exe" apply "$(winpath "$work/expands.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of expands.toml"; cat "$work/apply.out" >&2; }
NNOTES_DATA=$(winpath "$applied") wine "$windows/marlowctl.exe" check >"$work/check.out" 2>&1 </dev/null ||
  true
tr -d '\r' <"$work/check.out" | grep -q 'warning about this machine: %MARLOW_VALUE% is expanded before cmd.exe.*!MARLOW_VALUE!' ||
  { fail "marlowctl.exe check did not warn of %MARLOW_VALUE%"; cat "$work/check.out" >&2; }

# marlowd: the example's Mem.Free rule crosses at the first pass and runs "echo ALERT ...".
export NNOTES_DATA
NNOTES_DATA=$(winpath "$data")
NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" >"$work/task.out" 2>"$work/task.err" </dev/null &
task=$!
wait_for "$work/task.out" "^ALERT Mem.Free is [0-9][0-9]*" ||
  fail "no ALERT line with Mem.Free's value from cmd.exe's echo"
wait_for "$work/task.out" "^MAIL ALERT Mail.Dead is 12" || fail "no MAIL ALERT Mail.Dead is 12"
# Disk.C.Free is the free room of Wine's drive C:, in whole MiB; other work on the machine may
# have changed it a little since.
wait_for "$work/task.out" "^ALERT Disk.C.Free is [0-9][0-9]*" || fail "no ALERT line for Disk.C.Free"
shown=$(tr -d '\r' <"$work/task.out" | sed -n 's/^ALERT Disk\.C\.Free is \([0-9]*\)$/\1/p' | head -n 1)
read -r blocks size < <(stat -f -c '%a %S' "$WINEPREFIX/drive_c")
free=$((blocks * size / 1048576))
[ -n "$shown" ] && [ $((shown - free)) -le 256 ] && [ $((free - shown)) -le 256 ] ||
  fail "Disk.C.Free is ${shown:-missing}, drive C: has $free MiB free"

# A second task on the same data directory is refused while the first holds the lock.
status=0
NNOTES_TICK_MS=100 timeout 60 wine "$windows/marlowd.exe" >"$work/second.out" 2>&1 </dev/null || status=$?
[ "$status" -ne 0 ] || fail "a second marlowd.exe started"
grep -q "another process holds it" "$work/second.out" || fail "the second task did not say why"

# marlowctl status reads the running task's state file as on Linux; reload says that the task
# does not reload in place here, and names no process.
# Compared once the task has made a pass that the state file tells (before it, UNKNOWN).
for _ in $(seq 300); do
  linux_status=0
  NNOTES_DATA=$data "$linux/marlowctl" status >"$work/status.linux" 2>&1 || linux_status=$?
  [ "$linux_status" -ne 3 ] && break
  sleep 0.1
done
windows_status=0
wine "$windows/marlowctl.exe" status >"$work/status.windows" 2>&1 </dev/null || windows_status=$?
[ "$windows_status" -eq "$linux_status" ] ||
  fail "marlowctl.exe status answered $windows_status, marlowctl $linux_status"
# The first word of the first line: the figures themselves change from pass to pass.
[ "$(tr -d '\r' <"$work/status.windows" | head -n 1 | cut -d: -f1)" = \
  "$(head -n 1 "$work/status.linux" | cut -d: -f1)" ] ||
  { fail "marlowctl.exe status says otherwise than marlowctl"; cat "$work/status.windows" "$work/status.linux" >&2; }
reload_status=0
wine "$windows/marlowctl.exe" reload >"$work/reload.out" 2>&1 </dev/null || reload_status=$?
[ "$reload_status" -eq 1 ] && grep -q "reloads in place only as" "$work/reload.out" ||
  { fail "marlowctl.exe reload of a running task"; cat "$work/reload.out" >&2; }

# Ctrl-C: the task ends well.
kill -INT "$task"
status=0
wait "$task" || status=$?
[ "$status" -eq 0 ] || fail "marlowd.exe ended with $status on Ctrl-C"
tr -d '\r' <"$work/task.out" | grep -q "Termination complete\.$" || fail "no 'Termination complete.'"

# A Ctrl-C that comes while a command runs is kept: the task ends once the command is over,
# long before its next pass (a minute away), and says so as ever.
stopping=$work/stopping
mkdir "$stopping"
cp "$data/NAMES.NSF" "$data/stats.db" "$stopping/"
printf '@echo off\r\necho started>%s\r\n:wait\r\nif not exist %s goto wait\r\n' \
  "$(winpath "$stopping/started.txt")" "$(winpath "$stopping/go.txt")" >"$stopping/wait.cmd"
{ sed 's/^interval = .*/interval = 600/' "$work/configuration.toml"
  printf '\n[[rule]]\nevent = "Resource"\nseverity = "abnormal"\ncommand = "%s"\narguments = ""\n' \
    "$(winpath "$stopping/wait.cmd" | sed 's/\\/\\\\/g')"; } >"$work/stopping.toml"
NNOTES_DATA=$(winpath "$stopping") wine "$windows/marlowctl.exe" apply "$(winpath "$work/stopping.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of stopping.toml"; cat "$work/apply.out" >&2; }
NNOTES_DATA=$(winpath "$stopping") NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" \
  >"$work/stopping.out" 2>&1 </dev/null &
task=$!
if wait_for "$stopping/started.txt" "started"; then
  kill -INT "$task"
  sleep 1   # the stop must arrive while the command still runs; nothing to poll for its arrival
  : >"$stopping/go.txt"
  status=0
  timeout 30 tail --pid="$task" -f /dev/null || { fail "a stop during a command was lost"; kill "$task"; }
  wait "$task" || status=$?
  [ "$status" -eq 0 ] || fail "marlowd.exe ended with $status on a stop during a command"
  tr -d '\r' <"$work/stopping.out" | grep -q "Termination complete\.$" ||
    fail "no 'Termination complete.' after a stop during a command"
else
  fail "the waiting command did not start"; kill "$task"; wait "$task" || true
fi

if [ "$failures" -ne 0 ]; then
  echo "--- task's output" >&2; tr -d '\r' <"$work/task.out" | tail -n 20 >&2
  echo "--- task's errors" >&2; tr -d '\r' <"$work/task.err" | tail -n 20 >&2
  exit 1
fi
echo "windows e2e: passed"
