#!/usr/bin/env bash
# The Windows programs under Wine on the example data, against the Linux build's: marlist's
# report (also from a data directory with non-ASCII letters, and from each form a data directory
# may take), marlowctl's apply, export, check, status and reload, marlowd's commands through
# cmd.exe with the exact values (a value of metacharacters, or of non-ASCII letters, as data),
# Disk.C.Free from the drive, a second task refused, a stop during a command kept, Ctrl-C (Wine
# turns SIGINT into it) ending the task with "Termination complete." and 0, a locked store,
# a killed task, and a console that takes nothing. Run by scripts/windows test, with WINEPREFIX
# set and a wineserver kept running; $1 is the Linux build, $2 the Windows one.
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/marlow-windows-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A step that fails outside fail() ends the run: say where, since its output goes with $work.
trap 'echo "windows e2e: a step failed at line $LINENO" >&2' ERR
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

# The forms a data directory may take on Windows name the same one: with "/", with a trailing
# separator, blank or dot (which Windows drops), from the current drive's root ("\x"), from a
# drive's current directory ("Z:x"), relative, and as a long path ("\\?\").
for form in "$(winpath "$data" | tr '\\' /)/" "$(winpath "$data")\\" "$(winpath "$data") " \
  "$(winpath "$data")." "$(winpath "$data" | cut -c3-)" Z:data data "\\\\?\\$(winpath "$data")"; do
  (cd "$work" && NNOTES_DATA=$form wine "$windows/marlist.exe" </dev/null >"$work/marlist.form" 2>&1) || true
  diff <(tr -d '\r' <"$work/marlist.form") "$work/marlist.linux" >&2 ||
    fail "marlist.exe's report from NNOTES_DATA=$form differs"
done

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
  2>&1 </dev/null || fail "marlowctl.exe export ended with $?"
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
# Wine's ReplaceFileW moves the old file aside before it moves the new one in, so that a reader
# may, for a moment, find no state file there: asked again.
for _ in 1 2 3 4 5; do
  windows_status=0
  wine "$windows/marlowctl.exe" status >"$work/status.windows" 2>&1 </dev/null || windows_status=$?
  grep -q "no state file" "$work/status.windows" || break
done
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

# The value of a statistic is outside text: whoever writes the store chooses it. One made of
# cmd.exe's metacharacters and a line break reaches the command as data, the metacharacters
# left out and the rest one word, quoted for the batch file since it holds "," and "=": no
# second command runs, nothing is redirected, no variable is expanded.
meta=$work/meta
mkdir "$meta"
cp "$data/NAMES.NSF" "$data/stats.db" "$meta/"
sqlite3 "$meta/stats.db" "UPDATE statistic SET value = '12 ,=&echo INJ1|echo INJ2>inj2<nul^%OS%!OS!(echo INJ3)\"x\"' || char(13, 10) || 'echo INJ4>inj4' WHERE facility = 'Mail' AND name = 'Dead'"
printf '@echo off\r\n>>"%%~dp0args.txt" echo [%%*]\r\n>>"%%~dp0args.txt" echo 1=[%%~1] 2=[%%~2] 3=[%%~3]\r\n' \
  >"$meta/args.cmd"
{ printf 'version = 4\ninterval = 600\n\n[[threshold]]\nstatistic = "Mail.Dead"\noperator = ">"\nvalue = 10\n'
  printf '\n[[rule]]\nevent = "Mail"\nseverity = "abnormal"\ncommand = "%s"\narguments = "{StatName} {Value}"\n' \
    "$(winpath "$meta/args.cmd" | sed 's/\\/\\\\/g')"; } >"$work/meta.toml"
NNOTES_DATA=$(winpath "$meta") wine "$windows/marlowctl.exe" apply "$(winpath "$work/meta.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of meta.toml"; cat "$work/apply.out" >&2; }
# The task reads the store from the current drive's root ("\x") here.
NNOTES_DATA=$(winpath "$meta" | cut -c3-) NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" >"$work/meta.out" 2>&1 </dev/null &
task=$!
word=12_,=echo_INJ1echo_INJ2inj2nulOSOSecho_INJ3xecho_INJ4inj4
if wait_for "$meta/args.txt" "^1="; then
  printf '[Mail.Dead "%s"]\n1=[Mail.Dead] 2=[%s] 3=[]\n' "$word" "$word" |
    diff - <(tr -d '\r' <"$meta/args.txt") >&2 || fail "the command did not get the value as one word of data"
else
  fail "the command of the metacharacters' value did not run"
fi
kill -INT "$task"
wait "$task" || fail "marlowd.exe ended otherwise than well after the metacharacters' value"
tr -d '\r' <"$work/meta.out" | grep -q '^INJ' && fail "a second command ran from the value"
ls "$meta" | grep -qi '^inj' && fail "a redirection in the value made a file"
grep -qi 'Windows_NT' "$meta/args.txt" && fail "a variable in the value was expanded"

# Non-ASCII letters of a value reach the command's line as they are, from a data directory
# with non-ASCII letters: cmd.exe /u writes what it got as UTF-16. (Wine may pass the
# directory's name through its own code page; the value comes from the store, as UTF-8.)
unicode=$work/Grüße-データ-uni
mkdir "$unicode"
cp "$data/NAMES.NSF" "$data/stats.db" "$unicode/"
sqlite3 "$unicode/stats.db" "UPDATE statistic SET value = '12 Grüße日本' WHERE facility = 'Mail' AND name = 'Dead'"
{ printf 'version = 4\ninterval = 600\n\n[[threshold]]\nstatistic = "Mail.Dead"\noperator = ">"\nvalue = 10\n'
  printf '\n[[rule]]\nevent = "Mail"\nseverity = "abnormal"\ncommand = "cmd"\narguments = "/u /c echo {StatName} {Value}>uni.txt"\n'
} >"$work/unicode.toml"
NNOTES_DATA=$(winpath "$unicode") wine "$windows/marlowctl.exe" apply "$(winpath "$work/unicode.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of unicode.toml"; cat "$work/apply.out" >&2; }
# Commands run in the task's working directory, here the data directory.
(cd "$unicode" && NNOTES_DATA=$(winpath "$unicode") NNOTES_TICK_MS=100 exec wine "$windows/marlowd.exe" \
  >"$work/unicode.out" 2>&1 </dev/null) &
task=$!
for _ in $(seq 300); do [ -s "$unicode/uni.txt" ] && break; sleep 0.1; done
[ "$(iconv -f UTF-16LE -t UTF-8 "$unicode/uni.txt" 2>/dev/null | tr -d '\r')" = "Mail.Dead 12_Grüße日本" ] ||
  fail "the command got another line than Mail.Dead 12_Grüße日本: $(iconv -f UTF-16LE -t UTF-8 "$unicode/uni.txt" 2>&1)"
kill -INT "$task"
wait "$task" || fail "marlowd.exe ended otherwise than well in a non-ASCII data directory"

# A writer holding the store's read marks (hold_store.exe: Wine's locks are seen only by Wine's
# processes) holds a pass up for about a second, after which the pass goes on without the store,
# says once that it cannot be read, and reads it again once the writer lets go.
locked=$work/locked
mkdir "$locked"
cp "$data/NAMES.NSF" "$data/stats.db" "$locked/"
{ printf 'version = 4\ninterval = 10\n\n[[threshold]]\nstatistic = "Mail.Dead"\noperator = ">"\nvalue = 10\n'
  printf '\n[[rule]]\nevent = "Mail"\nseverity = "abnormal"\ncommand = "echo"\narguments = "MAIL ALERT {StatName} is {Value}"\n'
} >"$work/locked.toml"
NNOTES_DATA=$(winpath "$locked") wine "$windows/marlowctl.exe" apply "$(winpath "$work/locked.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of locked.toml"; cat "$work/apply.out" >&2; }
# Starts a hold_store.exe on the store; $1 names its round. Sets holder.
hold_store() {
  rm -f "$locked/ready$1" "$locked/release$1"
  wine "$windows/hold_store.exe" "$(winpath "$locked/stats.db")" "$(winpath "$locked/ready$1")" \
    "$(winpath "$locked/release$1")" </dev/null >"$work/hold$1.out" 2>&1 &
  holder=$!
  for _ in $(seq 300); do [ -e "$locked/ready$1" ] && return 0; kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
  cat "$work/hold$1.out" >&2
  return 1
}
# The duration of the last pass the state file tells, in seconds.
pass_seconds() { sed -n 's/^marlow_pass_duration_seconds \([0-9.]*\)\r\{0,1\}$/\1/p' "$locked/marlowd.prom" 2>/dev/null; }
# Waits up to 30 s for the state file to tell a last pass of at least $1 seconds (or, with
# "below", of less).
wait_for_pass() {
  local seconds
  for _ in $(seq 300); do
    seconds=$(pass_seconds)
    if [ -n "$seconds" ]; then
      if [ "${2:-}" = below ]; then awk -v s="$seconds" -v b="$1" 'BEGIN { exit !(s < b) }' && return 0
      else awk -v s="$seconds" -v b="$1" 'BEGIN { exit !(s >= b) }' && return 0; fi
    fi
    sleep 0.1
  done
  return 1
}
if hold_store 1; then
  NNOTES_DATA=$(winpath "$locked") NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" \
    >"$work/locked.out" 2>"$work/locked.err" </dev/null &
  task=$!
  wait_for "$work/locked.err" "statistics store .* cannot be read" || fail "a locked store was not reported"
  wait_for_pass 0.5 || fail "no pass waited for the locked store"
  seconds=$(pass_seconds)
  awk -v s="$seconds" 'BEGIN { exit !(s >= 0.8 && s <= 5) }' ||
    fail "a pass waited $seconds s for the locked store, not about a second"
  grep -q "^MAIL ALERT" "$work/locked.out" && fail "Mail.Dead was read while the store was locked"
  : >"$locked/release1"
  wait "$holder" || fail "hold_store.exe did not end well"
  wait_for "$work/locked.err" "statistics store .* can be read again" ||
    fail "the store was not read again once the writer let go"
  wait_for "$work/locked.out" "^MAIL ALERT Mail.Dead is 12" || fail "no MAIL ALERT once the store was read"
  wait_for_pass 0.5 below || fail "passes still waited once the writer let go"
  [ "$(grep -c "cannot be read" "$work/locked.err")" -eq 1 ] ||
    fail "the locked store was reported more than once"
  kill -INT "$task"
  wait "$task" || fail "marlowd.exe ended otherwise than well after a locked store"
else
  fail "hold_store.exe could not hold the store"
fi

# A stop that comes while a pass waits for the locked store ends the wait at once: the stopped
# pass, the first, which begins as the load's last line is written, lasted well under the
# second it would otherwise have waited, and the task ended while the writer still held the
# store.
if hold_store 2; then
  rm -f "$locked/marlowd.prom"
  NNOTES_DATA=$(winpath "$locked") NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" \
    >"$work/stopped.out" 2>"$work/stopped.err" </dev/null &
  task=$!
  if wait_for "$work/stopped.out" "events will be forwarded"; then
    kill -INT "$task"
    timeout 30 tail --pid="$task" -f /dev/null || { fail "a stop while the store was locked was lost"; kill "$task"; }
    wait "$task" || fail "marlowd.exe ended otherwise than well on a stop while the store was locked"
    kill -0 "$holder" 2>/dev/null || fail "the writer let go before the task ended"
    seconds=$(pass_seconds)
    awk -v s="${seconds:-9}" 'BEGIN { exit !(s < 0.8) }' ||
      fail "the pass that a stop met in its wait lasted ${seconds:-?} s"
    grep -q "^marlow_up 0" "$locked/marlowd.prom" || fail "the state file does not say that the task stopped"
  else
    fail "the task did not load with the store locked"; kill "$task"; wait "$task" || true
  fi
  : >"$locked/release2"
  wait "$holder" || fail "hold_store.exe did not end well"
else
  fail "hold_store.exe could not hold the store a second time"
fi

# A task killed outright (as taskkill /F does) leaves its lock file and its record behind,
# which keep no new task out, and its state file whole: the one before a write or the one
# after, never part of one. The passes come every 50 ms; the kill at a random moment among them.
killed=$work/killed
mkdir "$killed"
cp "$data/NAMES.NSF" "$data/EVENTS4.NSF" "$data/stats.db" "$killed/"
for round in 1 2 3; do
  before=$(stat -c %y "$killed/marlowd.prom" 2>/dev/null || true)
  NNOTES_DATA=$(winpath "$killed") NNOTES_TICK_MS=10 wine "$windows/marlowd.exe" >"$work/killed.out" 2>&1 </dev/null &
  task=$!
  # This run's own state file first, then the kill.
  for _ in $(seq 300); do
    [ "$(stat -c %y "$killed/marlowd.prom" 2>/dev/null || true)" != "$before" ] &&
      grep -q '^marlow_up 1' "$killed/marlowd.prom" && break
    sleep 0.1
  done
  grep -q '^marlow_up 1' "$killed/marlowd.prom" || fail "round $round: the task did not pass"
  sleep "0.$((RANDOM % 10))"
  kill -KILL "$task"
  wait "$task" 2>/dev/null || true
  [ -s "$killed/marlowd.lock" ] || fail "round $round: the killed task left no record in its lock file"
  [ "$(tail -c 1 "$killed/marlowd.prom" | od -An -c | tr -d ' ')" = '\n' ] &&
    grep -q '^marlow_store_readable 1' "$killed/marlowd.prom" ||
    fail "round $round: the killed task left its state file part-written"
done
NNOTES_DATA=$(winpath "$killed") NNOTES_TICK_MS=100 wine "$windows/marlowd.exe" >"$work/killed.out" 2>&1 </dev/null &
task=$!
if wait_for "$work/killed.out" "events will be forwarded"; then
  kill -INT "$task"
  wait "$task" || fail "the task after a killed one ended otherwise than well"
  tr -d '\r' <"$work/killed.out" | grep -q "Termination complete\.$" ||
    fail "the task after a killed one did not end well"
else
  fail "a killed task's lock kept a new task out"; cat "$work/killed.out" >&2; kill "$task"; wait "$task" || true
fi

# A console that takes nothing never holds the task: standard output and error on a pipe of
# the system's that is full and never read (full_pipe.exe), or whose reader is gone; the passes
# go on (the state file is marked again and again), log.txt says once that a full one was given
# up, and Ctrl-C ends the task as ever.
stalled=$work/stalled
mkdir "$stalled"
cp "$data/NAMES.NSF" "$data/stats.db" "$stalled/"
printf 'version = 4\ninterval = 1\n\n[[threshold]]\nstatistic = "Mail.Dead"\noperator = ">"\nvalue = 100\n' \
  >"$work/stalled.toml"
NNOTES_DATA=$(winpath "$stalled") wine "$windows/marlowctl.exe" apply "$(winpath "$work/stalled.toml")" \
  >"$work/apply.out" 2>&1 </dev/null || { fail "marlowctl.exe apply of stalled.toml"; cat "$work/apply.out" >&2; }
# The unix process of the marlowd.exe that full_pipe.exe started. Ends 0 whichever process
# pgrep names last: the caller's assignment must not end the script under set -e.
marlowd_process() {
  local p
  for p in $(pgrep -f 'marlowd\.exe'); do
    if [[ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" == "$(winpath "$windows/marlowd.exe")"* ]]; then
      echo "$p"
    fi
  done
  return 0
}
for pipe in full closed; do
  rm -f "$stalled/marlowd.prom" "$stalled/log.txt"
  NNOTES_DATA=$(winpath "$stalled") NNOTES_TICK_MS=100 wine "$windows/full_pipe.exe" "$pipe" \
    "$(winpath "$windows/marlowd.exe")" >"$work/full_pipe.out" 2>&1 </dev/null &
  holder=$!
  marked=
  if wait_for "$stalled/marlowd.prom" "^marlow_up 1"; then
    first=$(stat -c %Y.%y "$stalled/marlowd.prom")
    for _ in $(seq 300); do
      [ "$(stat -c %Y.%y "$stalled/marlowd.prom")" != "$first" ] && { marked=1; break; }
      sleep 0.1
    done
  fi
  [ -n "$marked" ] || fail "the passes did not go on with a $pipe console"
  task=$(marlowd_process)
  if [ -n "$task" ]; then
    kill -INT $task
    timeout 30 tail --pid="$holder" -f /dev/null || fail "Ctrl-C did not end the task with a $pipe console"
  else
    fail "no marlowd.exe to stop with a $pipe console"
  fi
  wait "$holder" || fail "marlowd.exe ended otherwise than well with a $pipe console: $(cat "$work/full_pipe.out")"
  tr -d '\r' <"$stalled/log.txt" | grep -q "Termination complete\.$" ||
    fail "no 'Termination complete.' in log.txt with a $pipe console"
  # A full pipe is given up once, and log.txt says so; a closed one fails each write at once.
  given_up=$(grep -c "the console (standard output and error) took nothing" "$stalled/log.txt" || true)
  [ "$given_up" -eq "$([ "$pipe" = full ] && echo 1 || echo 0)" ] ||
    fail "log.txt says $given_up times that the $pipe console was given up"
done

if [ "$failures" -ne 0 ]; then
  echo "--- task's output" >&2; tr -d '\r' <"$work/task.out" | tail -n 20 >&2
  echo "--- task's errors" >&2; tr -d '\r' <"$work/task.err" | tail -n 20 >&2
  exit 1
fi
echo "windows e2e: passed"
