#!/usr/bin/env bash
# marlowd.exe as a service of Wine's Service Control Manager, registered with sc create and its
# settings in the service's Environment value: RUNNING only once the configuration is read, a
# crossing written into the store runs its command, marlowctl reload (PARAMCHANGE) restarts it
# in the same process with the configuration read afresh and its alarms kept, sc stop ends it
# with 0 and "Termination complete." in log.txt, and a configuration that cannot be read leaves
# it STOPPED with the service-specific exit code 255 without ever being RUNNING, at a start as
# at a reload; a stop while a command runs is STOP_PENDING until the command is over; a reload
# is sent to no service of another name than the task's. Run by
# scripts/windows test, with WINEPREFIX set and a wineserver kept running; $1 is the Linux
# build, $2 the Windows one.
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/marlow-service-XXXXXX")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# shellcheck source=tests/windows/common.sh
. "$src/tests/windows/common.sh"
# Waits up to 60 s for a line matching $2 in the file $1.
wait_for() {
  for _ in $(seq 600); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
cleanup() {
  if [ "$(state)" != "" ] && [ "$(state)" != 1 ]; then w sc stop marlowd >/dev/null; wait_state 1 || true; fi
  w sc delete marlowd >/dev/null || true
  w sc stop marlow-other >/dev/null || true
  for _ in $(seq 100); do w sc query marlow-other | grep -q "STATE *: 4 " || break; sleep 0.2; done
  w sc delete marlow-other >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The example data, its store kept as a plain file (no write-ahead log), so that a new store
# can be put in its place whole while the task reads it from Wine.
data=$work/data
mkdir "$data"
crossed=$work/crossed.txt
# The Server rules' command says which crossing ran it, then, while hold.txt is there, waits
# for go.txt.
printf '@echo off\r\nsetlocal EnableDelayedExpansion\r\necho !MARLOW_STATISTIC! !MARLOW_VALUE!>>"%s"\r\n:wait\r\nif exist "%s" if not exist "%s" goto wait\r\n' \
  "$(winpath "$crossed")" "$(winpath "$work/hold.txt")" "$(winpath "$work/go.txt")" >"$data/forward.cmd"
MARLOWCTL=$linux/marlowctl "$src/examples/make-data" "$data" "$(winpath "$data/forward.cmd")" \
  >"$work/make-data.log" 2>&1
sqlite3 "$data/stats.db" "PRAGMA journal_mode = DELETE;" >/dev/null
# Sets a statistic in a copy of the store and puts the copy in the store's place.
set_statistic() {
  cp "$data/stats.db" "$work/stats.new"
  sqlite3 "$work/stats.new" "INSERT OR REPLACE INTO statistic VALUES ('$1', '$2', $3)"
  mv "$work/stats.new" "$data/stats.db"
}

# The service as an installer registers it, but for the account: Wine has no virtual accounts.
w sc create marlowd binPath= "$(winpath "$windows/marlowd.exe")" >/dev/null
printf -v environment 'NNOTES_DATA=%s\\0NNOTES_TICK_MS=100\\0MARLOW_KEEP_ALARMS=1' "$(winpath "$data")"
w reg add "HKLM\\SYSTEM\\CurrentControlSet\\Services\\marlowd" /v Environment /t REG_MULTI_SZ \
  /d "$environment" /f >/dev/null

# Start: RUNNING only once the configuration is read, which log.txt says first.
w sc start marlowd >/dev/null || true
if wait_state 4; then
  grep -q "events will be forwarded" "$data/log.txt" ||
    fail "RUNNING before log.txt says that the configuration was read"
else
  fail "the service never reached RUNNING"; w sc query marlowd >&2
fi
pid=$(task_pid "$data")

# A crossing written into the store runs its command.
set_statistic Server Users 150
wait_for "$crossed" "^Server.Users 150" || fail "the crossing of Server.Users ran no command"

# marlowctl reload: the same process reads its changed configuration (one more rule) and makes
# its first pass, and the alarm of Server.Users is carried over, so its command does not run
# again.
rules_before=$(grep -c "events will be forwarded" "$data/log.txt")
NNOTES_DATA=$data "$linux/marlowctl" export >"$work/configuration.toml"
printf '\n[[rule]]\nevent = "Mail"\nseverity = "normal"\ncommand = "echo"\narguments = "again"\n' \
  >>"$work/configuration.toml"
NNOTES_DATA=$(winpath "$data") wine "$windows/marlowctl.exe" apply "$(winpath "$work/configuration.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply"; cat "$work/apply.out" >&2; }
tr -d '\r' <"$work/apply.out" | grep -q "sc control marlowd paramchange" ||
  { fail "apply's hint does not say how the service reloads"; cat "$work/apply.out" >&2; }
rules=$(tr -d '\r' <"$data/log.txt" | sed -n 's/.* \([0-9]*\) events will be forwarded.*/\1/p' | tail -n 1)
status=0
NNOTES_DATA=$(winpath "$data") wine "$windows/marlowctl.exe" reload >"$work/reload.out" 2>&1 </dev/null ||
  status=$?
tr -d '\r' <"$work/reload.out" | grep -q "marlowd (process [0-9]*) has read its configuration afresh" &&
  [ "$status" -eq 0 ] || { fail "marlowctl.exe reload of the service"; cat "$work/reload.out" >&2; }
[ "$(grep -c "events will be forwarded" "$data/log.txt")" -eq $((rules_before + 1)) ] ||
  fail "the reload did not read the configuration again"
tr -d '\r' <"$data/log.txt" | tail -n 5 | grep -q " $((rules + 1)) events will be forwarded" ||
  fail "the reload read the configuration as it was"
[ "$(state)" = 4 ] || fail "not RUNNING after the reload"
new_pid=$(task_pid "$data")
[ -n "$pid" ] && [ "$new_pid" = "$pid" ] || fail "the reload changed the process: $pid, then $new_pid"
[ "$(grep -c "^Server.Users" "$crossed")" -eq 1 ] || fail "the kept alarm ran its command again"

# sc stop while a command runs: STOP_PENDING, its checkpoint renewed, until the command is
# over; then STOPPED with 0, and the task ended well.
: >"$work/hold.txt"
set_statistic Server Users 50
wait_for "$crossed" "^Server.Users 50" || fail "the return of Server.Users ran no command"
w sc stop marlowd >/dev/null
checkpoint() { w sc query marlowd | sed -n 's/^ *CHECKPOINT *: *0x\([0-9a-f]*\).*/\1/p'; }
first=$(checkpoint)
[ "$(state)" = 3 ] || fail "not STOP_PENDING while a command runs"
# The wait hint is renewed every 2 s: the checkpoint grows while the state stays.
renewed=""
for _ in $(seq 100); do
  [ "$(state)" = 3 ] || break
  [ $((16#${first:-0})) -lt $((16#$(checkpoint))) ] && { renewed=yes; break; }
  sleep 0.1
done
[ -n "$renewed" ] || fail "STOP_PENDING's checkpoint was not renewed while the command ran"
: >"$work/go.txt"
if wait_state 1; then
  w sc query marlowd | grep -q "WIN32_EXIT_CODE *: 0 " || { fail "sc stop did not end with 0"; w sc query marlowd >&2; }
else
  fail "sc stop did not stop the service"
fi
tr -d '\r' <"$data/log.txt" | grep -q "Termination complete\.$" || fail "no 'Termination complete.' in log.txt"

# A configuration that cannot be read: STOPPED with 255, never RUNNING.
mv "$data/NAMES.NSF" "$data/NAMES.away"
w sc start marlowd >/dev/null || true
seen=""
for _ in $(seq 300); do
  now=$(state)
  seen="$seen $now"
  [ "$now" = 1 ] && break
  sleep 0.2
done
case " $seen " in *" 4 "*) fail "RUNNING with a configuration that cannot be read" ;; esac
w sc query marlowd >"$work/query.out"
grep -q "STATE *: 1 " "$work/query.out" && grep -q "SERVICE_EXIT_CODE *: 255 " "$work/query.out" ||
  { fail "a configuration that cannot be read did not end STOPPED with 255"; cat "$work/query.out" >&2; }

# A reload whose configuration cannot be read: the new run ends the service as a start would,
# STOPPED with 255, and marlowctl reload says that the task ended.
mv "$data/NAMES.away" "$data/NAMES.NSF"
w sc start marlowd >/dev/null
wait_state 4 || fail "the service did not start again with its configuration back"
mv "$data/NAMES.NSF" "$data/NAMES.away"
NNOTES_DATA=$(winpath "$data") wine "$windows/marlowctl.exe" reload >"$work/reload.out" 2>&1 </dev/null &&
  fail "marlowctl.exe reload succeeded with a configuration that cannot be read"
tr -d '\r' <"$work/reload.out" | grep -q "ended before its new run made a pass" ||
  { fail "marlowctl.exe reload did not say that the task ended"; cat "$work/reload.out" >&2; }
wait_state 1 || fail "a reload without a configuration left the service running"
w sc query marlowd | grep -q "SERVICE_EXIT_CODE *: 255 " ||
  { fail "a reload without a configuration did not end with 255"; w sc query marlowd >&2; }

# A record that names another service's process (one its task could not rewrite, or read as a
# new run took the lock): marlowctl reload sends that service, marlowd.exe under another name
# on a data directory of its own, nothing, and says that the task does not reload in place.
mv "$data/NAMES.away" "$data/NAMES.NSF"
other=$work/other
mkdir "$other"
cp "$data/NAMES.NSF" "$data/EVENTS4.NSF" "$data/stats.db" "$other/"
w sc create marlow-other binPath= "$(winpath "$windows/marlowd.exe")" >/dev/null
printf -v environment 'NNOTES_DATA=%s\\0NNOTES_TICK_MS=100' "$(winpath "$other")"
w reg add "HKLM\\SYSTEM\\CurrentControlSet\\Services\\marlow-other" /v Environment /t REG_MULTI_SZ \
  /d "$environment" /f >/dev/null
w sc start marlow-other >/dev/null || true
wait_for "$other/log.txt" "events will be forwarded" || fail "the second service did not start"
other_pid=$(task_pid "$other")
wine "$windows/hold_lock.exe" "$(winpath "$data/marlowd.lock")" "$other_pid|1 ready|" \
  "$(winpath "$work/lock.ready")" "$(winpath "$work/lock.release")" </dev/null &
holder=$!
for _ in $(seq 300); do [ -e "$work/lock.ready" ] && break; sleep 0.2; done
if [ -n "$other_pid" ] && [ -e "$work/lock.ready" ]; then
  forwarded=$(grep -c "events will be forwarded" "$other/log.txt")
  status=0
  NNOTES_DATA=$(winpath "$data") wine "$windows/marlowctl.exe" reload >"$work/reload.out" 2>&1 </dev/null ||
    status=$?
  [ "$status" -eq 1 ] && tr -d '\r' <"$work/reload.out" | grep -q "reloads in place only as" ||
    { fail "marlowctl.exe reload of a record naming another service"; cat "$work/reload.out" >&2; }
  [ "$(grep -c "events will be forwarded" "$other/log.txt")" -eq "$forwarded" ] ||
    fail "marlowctl.exe reload reloaded another service"
else
  fail "hold_lock.exe did not hold the lock"
fi
: >"$work/lock.release"
wait "$holder" || fail "hold_lock.exe did not end well"

if [ "$failures" -ne 0 ]; then
  echo "--- log.txt" >&2; tr -d '\r' <"$data/log.txt" | tail -n 30 >&2
  exit 1
fi
echo "windows service: passed"
