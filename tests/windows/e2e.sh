#!/usr/bin/env bash
# The Windows programs under Wine on the example data, against the Linux build's: marlist's
# report, marlowd's commands through cmd.exe with the exact values, a second task refused, a
# value of cmd.exe's metacharacters kept as data, and Ctrl-C (Wine turns SIGINT into it) ending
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

# marlowd: the example's Mem.Free rule crosses at the first pass and runs "echo ALERT ...".
export NNOTES_DATA
NNOTES_DATA=$(winpath "$data")
NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" >"$work/task.out" 2>"$work/task.err" </dev/null &
task=$!
wait_for "$work/task.out" "^ALERT Mem.Free is [0-9][0-9]*" ||
  fail "no ALERT line with Mem.Free's value from cmd.exe's echo"
wait_for "$work/task.out" "^MAIL ALERT Mail.Dead is 12" || fail "no MAIL ALERT Mail.Dead is 12"

# A second task on the same data directory is refused while the first holds the lock.
status=0
NNOTES_TICK_MS=100 timeout 60 wine "$windows/marlowd.exe" >"$work/second.out" 2>&1 </dev/null || status=$?
[ "$status" -ne 0 ] || fail "a second marlowd.exe started"
grep -q "another process holds it" "$work/second.out" || fail "the second task did not say why"

# Ctrl-C: the task ends well.
kill -INT "$task"
status=0
wait "$task" || status=$?
[ "$status" -eq 0 ] || fail "marlowd.exe ended with $status on Ctrl-C"
tr -d '\r' <"$work/task.out" | grep -q "Termination complete\.$" || fail "no 'Termination complete.'"

if [ "$failures" -ne 0 ]; then
  echo "--- task's output" >&2; tr -d '\r' <"$work/task.out" | tail -n 20 >&2
  echo "--- task's errors" >&2; tr -d '\r' <"$work/task.err" | tail -n 20 >&2
  exit 1
fi
echo "windows e2e: passed"
