#!/usr/bin/env bash
# End-to-end tests of the Alertmanager forwarder against a real Alertmanager that the test starts
# on a free port of 127.0.0.1 and stops again, whatever the outcome:
#   e2e.sh forwarder FORWARDER                 the forwarder run with the event in its environment
#   e2e.sh state FORWARDER                     its --resend on states that the test writes
#   e2e.sh marlowd FORWARDER MARLOWD SCHEMA    marlowd running the forwarder on a crossing and a return
set -euo pipefail
# Each program started in the background gets a process group of its own, so that the clean-up
# ends what it started as well (a forwarder and its curl under marlowd).
set -m

mode=${1:-}
forwarder=${2:-}
alertmanager=/usr/bin/prometheus-alertmanager
kWaitSeconds=15
# The alert as the tests filter it from everything Alertmanager holds.
kFilter='filter=alertname="MarlowThreshold"'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
  forwarder|state) [ $# -eq 2 ] || fail "usage: $0 $mode FORWARDER" ;;
  marlowd) [ $# -eq 4 ] || fail "usage: $0 marlowd FORWARDER MARLOWD SCHEMA" ;;
  *) fail "usage: $0 forwarder|state|marlowd FORWARDER [MARLOWD SCHEMA]" ;;
esac
# A missing tool fails the test: it must run wherever the project's tests run.
[ -x "$alertmanager" ] || fail "$alertmanager is missing: scripts/setup installs prometheus-alertmanager"
for tool in curl jq sqlite3; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/setup installs it"
done
[ -x "$forwarder" ] || fail "the forwarder $forwarder is missing or not executable"
# The path of an existing file, from the root: the tests run in a directory of their own.
absolute() {
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
forwarder=$(absolute "$forwarder")

# Loopback only: no proxy of the environment may carry the test's or the forwarder's requests.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

scratch=$(mktemp -d "${TMPDIR:-/tmp}/marlow-am-XXXXXX")
alertmanager_pid=""
marlowd_pid=""

# Ends a process group started here: SIGTERM, then SIGKILL when it is still there after 10 s.
stop_group() {
  local pid=$1
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  # Nothing may keep the rest of the clean-up from running, not even a reader of the output
  # that went away.
  set +e
  trap '' PIPE
  [ -z "$marlowd_pid" ] || stop_group "$marlowd_pid"
  [ -z "$alertmanager_pid" ] || stop_group "$alertmanager_pid"
  if [ "$status" -ne 0 ]; then
    for log in alertmanager.log marlowd.out marlowd.err forwarder.err; do
      [ -s "$scratch/$log" ] || continue
      echo "--- $log (last lines)" >&2
      tail -n 20 "$scratch/$log" >&2
    done
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
# A test stopped from outside (a time limit, Ctrl-C) cleans up all the same.
trap 'exit 143' TERM
trap 'exit 130' INT

# Starts Alertmanager with a receiver that sends nothing, and sets url once it is ready.
start_alertmanager() {
  cat >"$scratch/alertmanager.yml" <<'EOF'
route:
  receiver: nobody
receivers:
  - name: nobody
EOF
  # Port 0: the system picks a free port, and Alertmanager logs the one it got. The cluster
  # listener is turned off, so that nothing but the web port is opened. The log is there before
  # the background job opens it, so that it can be read at once.
  : >"$scratch/alertmanager.log"
  "$alertmanager" --config.file="$scratch/alertmanager.yml" --storage.path="$scratch/storage" \
    --web.listen-address=127.0.0.1:0 --cluster.listen-address= \
    >"$scratch/alertmanager.log" 2>&1 &
  alertmanager_pid=$!
  local address="" deadline=$((SECONDS + kWaitSeconds))
  while [ -z "$address" ]; do
    kill -0 "$alertmanager_pid" 2>/dev/null || fail "Alertmanager ended at its start"
    [ "$SECONDS" -lt "$deadline" ] || fail "Alertmanager did not say where it listens"
    address=$(sed -n 's/.*msg="Listening on" address=\(127\.0\.0\.1:[0-9]*\).*/\1/p' \
                "$scratch/alertmanager.log" | head -n 1)
    [ -n "$address" ] || sleep 0.05
  done
  url="http://$address"
  until curl --silent --fail --max-time 2 --output /dev/null "$url/-/ready"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "Alertmanager at $url was not ready in time"
    sleep 0.05
  done
}

# The active MarlowThreshold alerts, as Alertmanager's API lists them.
active_alerts() {
  curl --silent --show-error --fail --max-time 5 --get --data-urlencode "$kFilter" \
    --data-urlencode active=true "$url/api/v2/alerts"
}

# Waits until the active alerts satisfy the jq condition; fails with what came last.
wait_for_alerts() {
  local condition=$1 what=$2 deadline=$((SECONDS + kWaitSeconds)) alerts
  while :; do
    # Under marlowd the forwarder's complaint comes through marlowd's standard error.
    if [ -f "$scratch/marlowd.err" ] && grep -q '^forward-alertmanager:' "$scratch/marlowd.err"; then
      fail "$what; the forwarder said: $(grep '^forward-alertmanager:' "$scratch/marlowd.err" | head -n 1)"
    fi
    alerts=$(active_alerts)
    jq -e "$condition" >/dev/null <<<"$alerts" && return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "$what; Alertmanager lists: $alerts"
    sleep 0.05
  done
}

# Checks that every active alert (of the statistic, if one is given) ends the hold ahead: not
# later, and not much earlier.
check_hold() {
  local hold=$1 statistic=${2:-} now alerts
  now=$(date +%s)
  alerts=$(curl --silent --show-error --fail --max-time 5 --get --data-urlencode active=true \
             ${statistic:+--data-urlencode "filter=statistic=\"$statistic\""} "$url/api/v2/alerts")
  jq -e --argjson now "$now" --argjson hold "$hold" 'length > 0 and all(.[];
      (.endsAt | sub("\\.[0-9]+Z$"; "Z") | fromdateiso8601) as $ends
      | $ends <= $now + $hold and $ends >= $now + $hold - 30)' >/dev/null <<<"$alerts" ||
    fail "an active alert does not end ${hold} s ahead (now $now): $alerts"
}

# The condition: exactly one alert, active, with these labels and annotations.
one_alert() {
  local server=$1 event_type=$2 value=$3 operator=$4 threshold=$5
  jq -n --arg server "$server" --arg eventType "$event_type" --arg value "$value" \
    --arg operator "$operator" --arg threshold "$threshold" -r \
    '"length == 1 and .[0].status.state == \"active\" and .[0].labels == "
     + ({alertname: "MarlowThreshold", statistic: "Mail.Dead", $server, event_type: $eventType}
        | tojson)
     + " and (.[0].annotations | {value, operator, threshold}) == "
     + ({$value, $operator, $threshold} | tojson)'
}
kNoAlert='length == 0'

# A value with shell and JSON syntax: it must arrive as it stands and run nothing. The command
# would remove the directory x of the working directory, which holds a canary file.
kHostileValue='"; rm -rf x; {"a":1}'
make_canary() {
  mkdir -p "$scratch/work/x"
  touch "$scratch/work/x/canary"
}
check_canary() {
  [ -f "$scratch/work/x/canary" ] || fail "the value's command ran: the canary is gone"
  [ "$(ls -A "$scratch/work")" = x ] || fail "files appeared: $(ls -A "$scratch/work")"
}

# The forwarder alone, with the event in its environment as marlowd hands it over.
test_forwarder() {
  local event=(MARLOW_STATISTIC=Mail.Dead "MARLOW_VALUE=$kHostileValue" "MARLOW_OPERATOR=>"
               MARLOW_THRESHOLD=-1 MARLOW_STATE=abnormal MARLOW_EVENT_TYPE=Mail
               MARLOW_SERVER=hub-one "MARLOW_ALERTMANAGER_URL=$url/")
  local err="$scratch/forwarder.err"
  make_canary
  cd "$scratch/work"

  # Every variable is needed (an empty value is a value); a missing one posts nothing.
  local variable setting without
  for variable in MARLOW_STATISTIC MARLOW_VALUE MARLOW_OPERATOR MARLOW_THRESHOLD MARLOW_STATE \
                  MARLOW_EVENT_TYPE MARLOW_SERVER; do
    without=()
    for setting in "${event[@]}"; do
      [ "${setting%%=*}" = "$variable" ] || without+=("$setting")
    done
    if env -u "$variable" "${without[@]}" "$forwarder" 2>"$err"; then
      fail "the forwarder succeeded without $variable"
    fi
    [ "$(wc -l <"$err")" -eq 1 ] && grep -q "$variable" "$err" ||
      fail "without $variable the forwarder did not say so in one line: $(cat "$err")"
  done
  env "${event[@]}" MARLOW_STATE=raised "$forwarder" 2>"$err" &&
    fail "the forwarder took the state 'raised'"
  [ "$(wc -l <"$err")" -eq 1 ] || fail "a bad state gave more than one line: $(cat "$err")"
  wait_for_alerts "$kNoAlert" "an alert was posted for a bad call"

  # The crossing: an open alert that stays open between passes, that is with an end far ahead.
  env "${event[@]}" "$forwarder" 2>"$err" || fail "the crossing was not posted: $(cat "$err")"
  [ ! -s "$err" ] || fail "the forwarder wrote to standard error: $(cat "$err")"
  wait_for_alerts "$(one_alert hub-one Mail "$kHostileValue" ">" -1)" \
    "the crossing's alert is not active as posted"
  check_hold 240
  check_canary

  # The hold as set; one that is no number of seconds, or an argument, is refused in one line
  # and posts nothing.
  env "${event[@]}" MARLOW_STATISTIC=Mail.Held MARLOW_ALERTMANAGER_HOLD=30 "$forwarder" 2>"$err" ||
    fail "a hold of 30 s was refused: $(cat "$err")"
  check_hold 30 Mail.Held
  env "${event[@]}" MARLOW_STATISTIC=Mail.Held MARLOW_STATE=normal "$forwarder" 2>"$err" ||
    fail "the return was not posted: $(cat "$err")"
  # Each case: a setting and arguments, apart by "|".
  local case setting arguments
  for case in MARLOW_ALERTMANAGER_HOLD=0 MARLOW_ALERTMANAGER_HOLD=-5 MARLOW_ALERTMANAGER_HOLD=1e3 \
              MARLOW_ALERTMANAGER_HOLD=10000000 "MARLOW_ALERTMANAGER_HOLD=60 " "|--bogus" \
              "|--resend extra"; do
    setting=${case%%|*} arguments=""
    [ "$case" = "$setting" ] || arguments=${case#*|}
    # shellcheck disable=SC2086 # the arguments are words
    if env "${event[@]}" MARLOW_STATISTIC=Mail.Other ${setting:+"$setting"} "$forwarder" \
         $arguments 2>"$err"; then
      fail "the forwarder took '$case'"
    fi
    [ "$(wc -l <"$err")" -eq 1 ] || fail "'$case' did not give one line: $(cat "$err")"
  done
  wait_for_alerts "$(one_alert hub-one Mail "$kHostileValue" ">" -1)" "a refused call posted"

  # An empty value is posted as an empty annotation.
  env "${event[@]}" MARLOW_VALUE= "$forwarder" 2>"$err" || fail "an empty value failed: $(cat "$err")"
  wait_for_alerts "$(one_alert hub-one Mail "" ">" -1)" "the empty value did not replace the last"

  # The return resolves it.
  env "${event[@]}" MARLOW_STATE=normal MARLOW_VALUE=-5 "$forwarder" 2>"$err" ||
    fail "the return was not posted: $(cat "$err")"
  wait_for_alerts "$kNoAlert" "the return did not resolve the alert"

  # Every member of a cluster is sent the alert: one refusing it (here: no such path) gives
  # its line and fails the forwarder, and the others have it all the same.
  if env "${event[@]}" "MARLOW_ALERTMANAGER_URL= $url/nothing  $url " "$forwarder" 2>"$err"; then
    fail "a refused post counted as sent"
  fi
  [ "$(wc -l <"$err")" -eq 1 ] &&
    grep -q "^forward-alertmanager: cannot post Mail.Dead (abnormal) to $url/nothing: " "$err" ||
    fail "a refused post did not give one line: $(cat "$err")"
  wait_for_alerts "$(one_alert hub-one Mail "$kHostileValue" ">" -1)" \
    "the member that took the alert does not have it"
  env "${event[@]}" MARLOW_STATE=normal "$forwarder" 2>"$err" ||
    fail "the return was not posted: $(cat "$err")"
  wait_for_alerts "$kNoAlert" "the return did not resolve the alert"

  # Alertmanager gone: one line.
  stop_group "$alertmanager_pid"
  alertmanager_pid=""
  if env "${event[@]}" "$forwarder" 2>"$err"; then
    fail "a post to a stopped Alertmanager counted as sent"
  fi
  [ "$(wc -l <"$err")" -eq 1 ] && grep -q '^forward-alertmanager: cannot post Mail.Dead' "$err" ||
    fail "a post to a stopped Alertmanager did not give one line: $(cat "$err")"
  check_canary
}

# How many alerts Alertmanager has taken in, firing or resolved (STATUS), over its API v2.
received() {
  curl --silent --show-error --fail --max-time 5 "$url/metrics" |
    sed -n "s/^alertmanager_alerts_received_total{status=\"$1\",version=\"v2\"} //p"
}

# The active alerts named NAME, each as its labels and annotations, in the order of statistics.
named() {
  curl --silent --show-error --fail --max-time 5 --get --data-urlencode active=true \
    --data-urlencode "filter=alertname=\"$1\"" "$url/api/v2/alerts" |
    jq -Sc 'map({labels, annotations}) | sort_by(.labels.statistic)'
}

# Fails unless the active alerts named NAME are exactly the ALERTs given (JSON objects).
expect_alerts() {
  local name=$1 what=$2 expected got
  shift 2
  expected=$(printf '%s\n' "$@" | jq -sSc 'sort_by(.labels.statistic)')
  got=$(named "$name")
  [ "$got" = "$expected" ] || fail "$what: Alertmanager lists $got, not $expected"
}

# The alert of one threshold as both ways of sending post it:
# threshold_alert SERVER STATISTIC EVENT_TYPE VALUE OPERATOR THRESHOLD
threshold_alert() {
  jq -nc --arg server "$1" --arg statistic "$2" --arg eventType "$3" --arg value "$4" \
    --arg operator "$5" --arg threshold "$6" \
    '{labels: {alertname: "MarlowThreshold", $statistic, $server, event_type: $eventType},
      annotations: {$value, $operator, $threshold,
        summary: "\($statistic) is \($value) on \($server) (threshold \($operator) \($threshold))"}}'
}

# The alert MarlowStale of SERVER with its SUMMARY.
stale_alert() {
  jq -nc --arg server "$1" --arg summary "$2" \
    '{labels: {alertname: "MarlowStale", $server}, annotations: {$summary}}'
}

# The forwarder's --resend on states written here, as marlowctl status --json prints them,
# through a marlowctl that prints the document in state.json and ends with state.exit.
test_state() {
  local err="$scratch/forwarder.err" server now firing resolved
  server=$(uname -n)
  mkdir -p "$scratch/bin"
  cat >"$scratch/bin/marlowctl" <<EOF
#!/bin/sh
[ "\$*" = "status --json" ] || { echo "marlowctl: unexpected arguments \$*" >&2; exit 64; }
cat "$scratch/state.json"
exit \$(cat "$scratch/state.exit")
EOF
  chmod +x "$scratch/bin/marlowctl"
  resend() {
    PATH="$scratch/bin:$PATH" MARLOW_ALERTMANAGER_URL="$url" "$forwarder" --resend 2>"$err"
  }
  # state STATUS EXIT THRESHOLDS: the document, with each threshold written as [statistic,
  # operator, threshold, value, raised, seconds since it last changed].
  state() {
    now=$(date +%s)
    jq -n --arg status "$1" --argjson exit "$2" --argjson thresholds "$3" --argjson now "$now" \
      '{status: $status, exit: $exit, summary: "\($status): as the test wrote it", up: 1,
        interval_seconds: 60, last_pass_timestamp_seconds: $now, last_pass_age_seconds: 1,
        passes_total: 9,
        thresholds: [$thresholds[] | {statistic: .[0], operator: .[1], threshold: .[2],
                                      value: .[3], raised: .[4], since: ($now - .[5] + 0.75)}]}' \
      >"$scratch/state.json"
    echo "$2" >"$scratch/state.exit"
  }

  # Raised thresholds are open from their change, each with its event type; one that came back
  # 20 minutes ago is no longer sent, and the fresh state resolves MarlowStale.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 15, true, 100], ["Disk.C.Free", "<", 5, 3.5, true, 50],
                     ["Mem.Free", "<", 8, 9, false, 1200], ["Server.Users", ">", 100, null, true, 0]]'
  firing=$(received firing) resolved=$(received resolved)
  resend || fail "the re-send failed: $(cat "$err")"
  [ ! -s "$err" ] || fail "the re-send wrote to standard error: $(cat "$err")"
  expect_alerts MarlowThreshold "the raised thresholds are not open as the state has them" \
    "$(threshold_alert "$server" Mail.Dead Mail 15 ">" 10)" \
    "$(threshold_alert "$server" Disk.C.Free Resource 3.5 "<" 5)" \
    "$(threshold_alert "$server" Server.Users Server "" ">" 100)"
  expect_alerts MarlowStale "a fresh state left MarlowStale open"
  [ "$(received firing)" -eq $((firing + 3)) ] && [ "$(received resolved)" -eq $((resolved + 1)) ] ||
    fail "not 3 open alerts and 1 resolved taken: firing $firing -> $(received firing)," \
         "resolved $resolved -> $(received resolved)"
  curl --silent --show-error --fail --max-time 5 --get \
    --data-urlencode 'filter=statistic="Mail.Dead"' "$url/api/v2/alerts" |
    jq -e --argjson since $((now - 100)) \
      '.[0].startsAt | sub("\\.[0-9]+Z$"; "Z") | fromdateiso8601 == $since' >/dev/null ||
    fail "the open alert does not start when its threshold was raised"
  check_hold 240

  # A return 5 minutes ago, which no Alertmanager was told of, is resolved.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 15, true, 160], ["Disk.C.Free", "<", 5, 6, false, 300]]'
  resend || fail "the re-send failed: $(cat "$err")"
  expect_alerts MarlowThreshold "the return was not resolved" \
    "$(threshold_alert "$server" Mail.Dead Mail 15 ">" 10)" \
    "$(threshold_alert "$server" Server.Users Server "" ">" 100)"

  # marlowctl failing: the state is not known, which MarlowStale says, and the run fails.
  echo 'not a state' >"$scratch/state.json"
  echo 64 >"$scratch/state.exit"
  resend && fail "the re-send succeeded while marlowctl failed"
  [ "$(wc -l <"$err")" -eq 1 ] &&
    grep -q '^forward-alertmanager: marlowctl status --json ended with 64' "$err" ||
    fail "a failing marlowctl did not give one line: $(cat "$err")"
  expect_alerts MarlowStale "a failing marlowctl did not open MarlowStale" \
    "$(stale_alert "$server" "UNKNOWN: marlowctl status ended with 64")"

  # A stale state: MarlowStale with its summary, and the last raised threshold stays open.
  state UNKNOWN 3 '[["Mail.Dead", ">", 10, 15, true, 400]]'
  resend || fail "the re-send failed: $(cat "$err")"
  expect_alerts MarlowStale "a stale state did not open MarlowStale" \
    "$(stale_alert "$server" "UNKNOWN: as the test wrote it")"
  check_hold 240 Mail.Dead
}

# marlowd with a Mail.Dead threshold whose rules run the forwarder, on a version 3 directory.
test_marlowd() {
  local marlowd=$3 schema=$4
  [ -x "$marlowd" ] || fail "marlowd $marlowd is missing"
  [ -f "$schema" ] || fail "the schema $schema is missing"
  marlowd=$(absolute "$marlowd")
  local data="$scratch/data" err="$scratch/marlowd.err"
  mkdir -p "$data"
  make_canary
  # A rule's command holds at most 79 characters: a short link names the forwarder.
  local command="$scratch/forward-alertmanager"
  ln -s "$forwarder" "$command"
  [ ${#command} -le 79 ] || fail "the temporary directory's path is too long for a command: $command"

  # Version 3 (build 100): thresholds, rules and the interval all live in NAMES.NSF.
  # Positions: monitor 4 statistic, 5 operator, 6 threshold; event 4 type, 5 severity,
  # 6 command, 7 arguments; server 25 interval.
  local quoted=${command//\'/\'\'}
  { echo "BEGIN;"; cat "$schema"; cat <<EOF
INSERT INTO info (build) VALUES (100);
INSERT INTO note (id) VALUES (1), (2), (3), (4);
INSERT INTO item (note, seq, name, value) VALUES
  (1, 1, 'Form', 'Statistic Monitor'), (1, 2, 'Enabled', '1'), (1, 3, 'Server', '*'),
  (1, 4, 'Statistic', 'Mail.Dead'), (1, 5, 'Operator', '>'), (1, 6, 'Threshold', -1),
  (2, 1, 'Form', 'Event'), (2, 2, 'Enabled', '1'), (2, 3, 'Server', '*'), (2, 4, 'Type', '3'),
  (2, 5, 'Severity', '1'), (2, 6, 'Method', '$quoted'), (2, 7, 'Arguments', ''),
  (3, 1, 'Form', 'Event'), (3, 2, 'Enabled', '1'), (3, 3, 'Server', '*'), (3, 4, 'Type', '3'),
  (3, 5, 'Severity', '5'), (3, 6, 'Method', '$quoted'), (3, 7, 'Arguments', ''),
  (4, 1, 'Form', 'Server'), (4, 2, 'Enabled', '1'), (4, 3, 'ServerName', 'CN=Hub One/O=Corp');
INSERT INTO item (note, seq, name, value)
  WITH RECURSIVE field(seq) AS (SELECT 4 UNION ALL SELECT seq + 1 FROM field WHERE seq < 24)
  SELECT 4, seq, 'Field' || seq, '' FROM field;
INSERT INTO item (note, seq, name, value) VALUES (4, 25, 'Interval', 1);
COMMIT;
EOF
  } | sqlite3 -bail "$data/NAMES.NSF"
  sqlite3 -bail "$data/stats.db" \
    "CREATE TABLE statistic (facility TEXT NOT NULL, name TEXT NOT NULL, value,
                             PRIMARY KEY (facility, name));
     INSERT INTO statistic VALUES ('Mail', 'Dead', -5);"
  set_dead() {
    sqlite3 -bail -cmd '.timeout 5000' "$data/stats.db" \
      "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', $1)"
  }
  # Waits until marlowd's trace shows a pass that read the value as reading.
  wait_for_pass() {
    local trace="Mail.Dead - $1>-1?" deadline=$((SECONDS + kWaitSeconds))
    until grep -sqxF -- "$trace" "$err"; do
      kill -0 "$marlowd_pid" 2>/dev/null || fail "marlowd ended early"
      [ "$SECONDS" -lt "$deadline" ] || fail "no pass traced '$trace'"
      sleep 0.05
    done
  }

  cd "$scratch/work"
  env -u NOTIFY_SOCKET -u NNOTES_FAIL NNOTES_DATA="$data" NNOTES_TICK_MS=20 NNOTES_HOST_STATS=0 \
    MARLOW_ALERTMANAGER_URL="$url" "$marlowd" >"$scratch/marlowd.out" 2>"$err" &
  marlowd_pid=$!
  local server
  server=$(uname -n)

  wait_for_pass -5
  wait_for_alerts "$kNoAlert" "an alert came before any crossing"

  # The hostile text reads as 0, which crosses "> -1".
  set_dead "'${kHostileValue//\'/\'\'}'"
  wait_for_alerts "$(one_alert "$server" Mail "$kHostileValue" ">" -1)" \
    "the crossing's alert is not active with the statistic's labels and value"
  check_canary

  # The return resolves it, and the next crossing opens it again.
  set_dead -5
  wait_for_alerts "$kNoAlert" "the return did not resolve the alert"
  set_dead 7
  wait_for_alerts "$(one_alert "$server" Mail 7 ">" -1)" "the second crossing was not sent"

  # A stop request ends marlowd within moments: it has no command left running.
  kill -TERM "$marlowd_pid"
  local deadline=$((SECONDS + kWaitSeconds)) status=0
  while kill -0 "$marlowd_pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "marlowd did not stop"
    sleep 0.05
  done
  wait "$marlowd_pid" || status=$?
  marlowd_pid=""
  [ "$status" -eq 0 ] || fail "marlowd ended with $status"
  # Only trace lines: the forwarder never complained, and nothing else wrote there.
  if grep -vE '^Mail\.Dead - -?[0-9]+>-1\?$' "$err" >"$scratch/other.err"; then
    fail "marlowd's standard error holds more than its trace: $(head -n 5 "$scratch/other.err")"
  fi
  check_canary
}

start_alertmanager
case $mode in
  forwarder) test_forwarder ;;
  state) test_state ;;
  marlowd) test_marlowd "$@" ;;
esac
echo "PASS: $mode"
