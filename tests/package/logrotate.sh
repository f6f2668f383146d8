#!/usr/bin/env bash
# Rotates a running marlowd's log.txt with logrotate and the package's own rule: the entries
# before the rotation stay in the rotated file, the next ones go to a new log.txt, and no
# entry is lost.
#   logrotate.sh MARLOWD SOURCE
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 MARLOWD SOURCE" >&2
  exit 2
fi
marlowd=$1 source=$2
fail() { echo "logrotate: $*" >&2; exit 1; }
command -v logrotate >/dev/null || fail "logrotate is not installed; scripts/setup installs it"
. "$(dirname "$0")/lib.sh"

# The example data with no statistic across its threshold, so that no forwarded command
# writes to marlowd's output: that output then holds the log entries alone.
unset NOTIFY_SOCKET NNOTES_FAIL
export NNOTES_DATA=$scratch/data NNOTES_TICK_MS=50 NNOTES_HOST_STATS=0
"$source/examples/make-data" "$NNOTES_DATA"
sqlite3 "$NNOTES_DATA/stats.db" "UPDATE statistic SET value = 0"
log=$NNOTES_DATA/log.txt

# The rule as installed, for this data directory and this test's own user.
sed -e "s|/var/lib/marlow/log.txt|$log|" -e "s|su marlow marlow|su $(id -un) $(id -gn)|" \
  "$source/debian/marlow.logrotate" >"$scratch/rule"
grep -q "^$log {" "$scratch/rule" || fail "the rule does not name /var/lib/marlow/log.txt"

StartMarlowd "$marlowd"
WaitForText "$log" 'events will be forwarded' ||
  fail "marlowd did not log its start: $(cat "$scratch/marlowd.out")"

logrotate --force --state "$scratch/state" "$scratch/rule"
[ -f "$log.1" ] && [ ! -e "$log" ] || fail "logrotate did not move log.txt away: $(ls "$NNOTES_DATA")"

StopMarlowd || fail "marlowd ended with $?"

grep -q 'events will be forwarded' "$log.1" || fail "the rotated log lost the start: $(cat "$log.1")"
grep -q 'Termination complete' "$log" || fail "no new log.txt with the end: $(ls "$NNOTES_DATA")"
! grep -q 'Termination complete' "$log.1" || fail "the end went to the rotated log"
# Every entry that marlowd logged stands in the two files, in order.
cat "$log.1" "$log" | cmp -s - "$scratch/marlowd.out" ||
  fail "the logs differ from marlowd's output: $(diff <(cat "$log.1" "$log") "$scratch/marlowd.out")"
echo "logrotate: $(wc -l <"$log.1") lines rotated, $(wc -l <"$log") in the new log.txt, none lost"
