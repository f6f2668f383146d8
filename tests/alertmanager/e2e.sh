#!/usr/bin/env bash
# End-to-end tests of alert delivery against a real Alertmanager that the test starts on a free
# port of 127.0.0.1 and stops again, whatever the outcome (as every program it starts):
#   e2e.sh forwarder FORWARDER                 the forwarder run with the event in its environment
#   e2e.sh state FORWARDER                     its --resend on states that the test writes
#   e2e.sh marlowd FORWARDER MARLOWD SCHEMA    marlowd running the forwarder on a crossing and a return
#   e2e.sh resend FORWARDER MARLOWD MARLOWCTL SCHEMA
#                                              the re-send of marlowd's state through Alertmanager
#                                              down, restarted, and marlowd killed
#   e2e.sh prometheus MARLOWD MAKE_DATA RULES  marlowd's state file through node_exporter's textfile
#                                              collector and Prometheus with the alert rules
set -euo pipefail
# Each program started in the background gets a process group of its own, so that the clean-up
# ends what it started as well (a forwarder and its curl under marlowd).
set -m

mode=${1:-}
alertmanager=/usr/bin/prometheus-alertmanager
node_exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
kWaitSeconds=15

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
  forwarder|state) [ $# -eq 2 ] || fail "usage: $0 $mode FORWARDER" ;;
  marlowd) [ $# -eq 4 ] || fail "usage: $0 marlowd FORWARDER MARLOWD SCHEMA" ;;
  resend) [ $# -eq 5 ] || fail "usage: $0 resend FORWARDER MARLOWD MARLOWCTL SCHEMA" ;;
  prometheus) [ $# -eq 4 ] || fail "usage: $0 prometheus MARLOWD MAKE_DATA RULES" ;;
  *) fail "usage: $0 forwarder|state|marlowd|resend|prometheus ..." ;;
esac
# A missing tool fails the test: it must run wherever the project's tests run.
[ -x "$alertmanager" ] || fail "$alertmanager is missing: scripts/setup installs prometheus-alertmanager"
if [ "$mode" = prometheus ]; then
  [ -x "$node_exporter" ] ||
    fail "$node_exporter is missing: scripts/setup installs prometheus-node-exporter"
  [ -x "$prometheus" ] || fail "$prometheus is missing: scripts/setup installs prometheus"
fi
for tool in curl jq sqlite3 /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/setup installs it"
done
# The path of an existing file, from the root: the tests run in a directory of their own.
absolute() {
  [ -e "$1" ] || fail "$1 is missing"
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
if [ "$mode" != prometheus ]; then
  forwarder=$(absolute "$2")
  [ -x "$forwarder" ] || fail "the forwarder $forwarder is not executable"
fi

# Loopback only: no proxy of the environment may carry the test's or the forwarder's requests.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

scratch=$(mktemp -d "${TMPDIR:-/tmp}/marlow-am-XXXXXX")
alertmanager_pid=""
node_exporter_pid=""
prometheus_pid=""
marlowd_pid=""
silent_pid=""
stalled_pid=""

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
  local pid
  for pid in "$marlowd_pid" "$prometheus_pid" "$node_exporter_pid" "$alertmanager_pid" \
             "$silent_pid" "$stalled_pid"; do
    [ -z "$pid" ] || stop_group "$pid"
  done
  if [ "$status" -ne 0 ]; then
    for log in alertmanager.log node_exporter.log prometheus.log marlowd.out marlowd.err \
               forwarder.err; do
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

# start_daemon NAME COMMAND...: starts a server that listens where its --web.listen-address
# says and logs the address it got (port 0: the system picks a free port), into NAME.log; sets
# started_pid, and started_url once the server says it is ready. The log is there before the
# background job opens it, so that it can be read at once.
start_daemon() {
  local name=$1
  shift
  : >"$scratch/$name.log"
  "$@" >"$scratch/$name.log" 2>&1 &
  started_pid=$!
  local address="" deadline=$((SECONDS + kWaitSeconds))
  while [ -z "$address" ]; do
    kill -0 "$started_pid" 2>/dev/null || fail "$name ended at its start"
    [ "$SECONDS" -lt "$deadline" ] || fail "$name did not say where it listens"
    address=$(sed -n 's/.*msg="Listening on" address=\(127\.0\.0\.1:[0-9]*\).*/\1/p' \
                "$scratch/$name.log" | head -n 1)
    [ -n "$address" ] || sleep 0.05
  done
  started_url="http://$address"
  local ready=/-/ready
  [ "$name" != node_exporter ] || ready=/metrics
  until curl --silent --fail --max-time 2 --output /dev/null "$started_url$ready"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$name at $started_url was not ready in time"
    sleep 0.05
  done
}

# within_bound BEGAN WHAT: fails unless the run that began at BEGAN ($EPOCHREALTIME) took at most
# the 5 seconds that the forwarder's whole run is bounded by.
within_bound() {
  local took=$(( ${EPOCHREALTIME//[.,]/} - ${1//[.,]/} ))
  [ "$took" -le 5000000 ] || fail "$2 took $((took / 1000)) ms, more than 5 s"
}

# Starts a listener on a free port of 127.0.0.1 that takes every connection and never answers,
# as a hung Alertmanager would, and sets silent to its address.
start_silent() {
  : >"$scratch/silent.log"
  /usr/bin/python3 -c '
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
held = []
while True:
    held.append(server.accept()[0])
' >"$scratch/silent.log" 2>&1 &
  silent_pid=$!
  local deadline=$((SECONDS + kWaitSeconds))
  until [ -s "$scratch/silent.log" ]; do
    kill -0 "$silent_pid" 2>/dev/null || fail "the silent listener ended at its start"
    [ "$SECONDS" -lt "$deadline" ] || fail "the silent listener did not say where it listens"
    sleep 0.05
  done
  silent="http://127.0.0.1:$(head -n 1 "$scratch/silent.log")"
}

# Starts Alertmanager with a receiver that sends nothing, on ADDRESS (a free port unless given),
# and sets url. The cluster listener is turned off, so that nothing but the web port is opened.
# Alertmanager keeps its alerts in memory only: a restart loses them.
start_alertmanager() {
  cat >"$scratch/alertmanager.yml" <<'EOF'
route:
  receiver: nobody
receivers:
  - name: nobody
EOF
  start_daemon alertmanager "$alertmanager" --config.file="$scratch/alertmanager.yml" \
    --storage.path="$scratch/storage" --web.listen-address="${1:-127.0.0.1:0}" \
    --cluster.listen-address=
  alertmanager_pid=$started_pid
  url=$started_url
}

stop_alertmanager() {
  stop_group "$alertmanager_pid"
  alertmanager_pid=""
}

# The active alerts named NAME (MarlowThreshold unless given), as Alertmanager's API lists them.
active_alerts() {
  curl --silent --show-error --fail --max-time 5 --get \
    --data-urlencode "filter=alertname=\"${1:-MarlowThreshold}\"" \
    --data-urlencode active=true "$url/api/v2/alerts"
}

# How many complaints of the forwarder under marlowd a test expects (Alertmanager down).
complaints_expected=0
complaints() {
  { grep -s '^forward-alertmanager:' "$scratch/marlowd.err" || true; } | wc -l
}

# Waits until the active alerts named NAME (MarlowThreshold unless given) satisfy the jq
# condition; fails with what came last.
wait_for_alerts() {
  local condition=$1 what=$2 name=${3:-MarlowThreshold} deadline=$((SECONDS + kWaitSeconds)) alerts
  while :; do
    # Under marlowd the forwarder's complaint comes through marlowd's standard error.
    if [ "$(complaints)" -gt "$complaints_expected" ]; then
      fail "$what; the forwarder said: $(grep '^forward-alertmanager:' "$scratch/marlowd.err" | tail -n 1)"
    fi
    alerts=$(active_alerts "$name")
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

  # A tuned threshold: the level entered opens the alert of its severity and resolves the
  # other's; the return resolves both; a level of no known name posts nothing.
  env "${event[@]}" MARLOW_LEVEL=warning "$forwarder" 2>"$err" ||
    fail "the warning was not posted: $(cat "$err")"
  wait_for_alerts 'length == 1 and .[0].labels.severity == "warning"' "the warning is not open alone"
  env "${event[@]}" MARLOW_LEVEL=critical "$forwarder" 2>"$err" ||
    fail "the critical level was not posted: $(cat "$err")"
  wait_for_alerts 'length == 1 and .[0].labels.severity == "critical"' \
    "the critical alert did not take the warning's place"
  if env "${event[@]}" MARLOW_LEVEL=severe "$forwarder" 2>"$err"; then
    fail "the forwarder took the level 'severe'"
  fi
  [ "$(wc -l <"$err")" -eq 1 ] || fail "a bad level gave more than one line: $(cat "$err")"
  env "${event[@]}" MARLOW_STATE=normal MARLOW_LEVEL=normal "$forwarder" 2>"$err" ||
    fail "the return was not posted: $(cat "$err")"
  wait_for_alerts "$kNoAlert" "the return did not resolve the levels"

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

  # Two members that take the connection and never answer: every member is posted to at once,
  # and the whole run given up within the 5 seconds the README promises, so that a crossing
  # holds marlowd's pass no longer; one line for each silent member, and the member that
  # answers has the alert.
  start_silent
  local began=$EPOCHREALTIME
  if env "${event[@]}" "MARLOW_ALERTMANAGER_URL=$silent $url $silent/" "$forwarder" 2>"$err"; then
    fail "a post that was never answered counted as sent"
  fi
  within_bound "$began" "the post"
  [ "$(wc -l <"$err")" -eq 2 ] &&
    [ "$(grep -c "^forward-alertmanager: cannot post Mail.Dead (abnormal) to $silent: " "$err")" -eq 2 ] ||
    fail "the silent members did not give one line each: $(cat "$err")"
  wait_for_alerts "$(one_alert hub-one Mail "$kHostileValue" ">" -1)" \
    "the member that answers does not have the alert"
  env "${event[@]}" MARLOW_STATE=normal "$forwarder" 2>"$err" ||
    fail "the return was not posted: $(cat "$err")"
  wait_for_alerts "$kNoAlert" "the return did not resolve the alert"

  # Standard error a pipe that is full and never read, as a console or a journal that stalls:
  # the line for the silent member cannot be written, and the run still ends within the bound.
  mkfifo "$scratch/stalled"
  sleep 600 <"$scratch/stalled" >/dev/null 2>&1 &
  stalled_pid=$!
  local stalled
  exec {stalled}>"$scratch/stalled"
  dd if=/dev/zero of="/dev/fd/$stalled" bs=4096 count=1024 oflag=nonblock 2>/dev/null || true
  began=$EPOCHREALTIME
  if timeout 20 env "${event[@]}" "MARLOW_ALERTMANAGER_URL=$silent" "$forwarder" 2>&"$stalled"; then
    fail "a post that was never answered counted as sent"
  fi
  within_bound "$began" "the post beside a full standard error"
  exec {stalled}>&-
  stop_group "$stalled_pid"
  stalled_pid=""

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
  # state STATUS EXIT THRESHOLDS [AGE]: the document, its last pass AGE seconds ago (1 unless
  # given), with each threshold written as [statistic, operator, threshold, value, state,
  # seconds since its alarm last changed or null]. The state is one of status's (normal,
  # crossed, raised, held), or unread-crossed or unread-normal: not read by the last pass, with
  # its last known comparison.
  state() {
    now=$(date +%s)
    jq -n --arg status "$1" --argjson exit "$2" --argjson thresholds "$3" --argjson now "$now" \
      --argjson age "${4:-1}" \
      '{status: $status, exit: $exit, summary: "\($status): as the test wrote it", up: 1,
        interval_seconds: 60, last_pass_timestamp_seconds: ($now - $age),
        last_pass_age_seconds: $age, pass_duration_seconds: 0.01, pass_duration_max_seconds: 0.02,
        problem: null,
        thresholds: [$thresholds[]
          | (.[4] | startswith("unread")) as $unread
          | {statistic: .[0], operator: .[1], threshold: .[2], value: .[3], stored: null,
             crossed: (.[4] | IN("crossed", "raised", "unread-crossed")),
             raised: (.[4] | IN("raised", "held", "unread-crossed")),
             state: (if $unread then "unread" else .[4] end), read: ($unread | not),
             unread_reason: (if $unread then "store unreadable" else null end),
             read_at: (if $unread then $now - 300 else $now - $age end),
             since: (if .[5] == null then null else $now - .[5] + 0.75 end)}]}' \
      >"$scratch/state.json"
    echo "$2" >"$scratch/state.exit"
  }

  # Crossed thresholds are open, each with its event type: from their alarm's change when their
  # rules ran, from now when no rule did. Every other threshold read is resolved, a held one
  # (its alarm stays for want of a normal rule) as well; the fresh state resolves MarlowStale.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 15, "raised", 100], ["Disk.C.Free", "<", 5, 3.5, "raised", 50],
                     ["Mem.Free", "<", 8, 9, "normal", 1200], ["Server.Users", ">", 100, null, "raised", 0],
                     ["Replica.Failed", ">", 0, 2, "crossed", null], ["Mail.Waiting", ">", 5, 1, "held", 30]]'
  firing=$(received firing) resolved=$(received resolved)
  resend || fail "the re-send failed: $(cat "$err")"
  [ ! -s "$err" ] || fail "the re-send wrote to standard error: $(cat "$err")"
  expect_alerts MarlowThreshold "the crossed thresholds are not open as the state has them" \
    "$(threshold_alert "$server" Mail.Dead Mail 15 ">" 10)" \
    "$(threshold_alert "$server" Disk.C.Free Resource 3.5 "<" 5)" \
    "$(threshold_alert "$server" Server.Users Server "" ">" 100)" \
    "$(threshold_alert "$server" Replica.Failed Replication 2 ">" 0)"
  expect_alerts MarlowStale "a fresh state left MarlowStale open"
  [ "$(received firing)" -eq $((firing + 4)) ] && [ "$(received resolved)" -eq $((resolved + 3)) ] ||
    fail "not 4 open alerts and 3 resolved taken: firing $firing -> $(received firing)," \
         "resolved $resolved -> $(received resolved)"
  # starts STATISTIC SINCE [LATER]: its alert starts at SINCE, or up to LATER seconds after it.
  starts() {
    curl --silent --show-error --fail --max-time 5 --get \
      --data-urlencode "filter=statistic=\"$1\"" "$url/api/v2/alerts" |
      jq -e --argjson since "$2" --argjson later "${3:-0}" \
        '.[0].startsAt | sub("\\.[0-9]+Z$"; "Z") | fromdateiso8601 - $since
         | . >= 0 and . <= $later' >/dev/null
  }
  starts Mail.Dead $((now - 100)) || fail "the open alert does not start when its threshold was raised"
  # The re-send reads its own clock, a second or so after the state was written.
  starts Replica.Failed "$now" 5 || fail "the crossing without a rule does not start now"
  check_hold 240

  # A return, which no Alertmanager was told of, is resolved.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 15, "raised", 160], ["Disk.C.Free", "<", 5, 6, "normal", 300],
                     ["Replica.Failed", ">", 0, 2, "crossed", null]]'
  resend || fail "the re-send failed: $(cat "$err")"
  expect_alerts MarlowThreshold "the return was not resolved" \
    "$(threshold_alert "$server" Mail.Dead Mail 15 ">" 10)" \
    "$(threshold_alert "$server" Server.Users Server "" ">" 100)" \
    "$(threshold_alert "$server" Replica.Failed Replication 2 ">" 0)"

  # The store breaks: the thresholds not read keep their last known state, so the crossed ones
  # stay open and the task, which passes, is not stale. One not read and not crossed is not
  # resolved either: nothing is known of it now.
  state UNKNOWN 3 '[["Mail.Dead", ">", 10, 15, "unread-crossed", 160],
                    ["Replica.Failed", ">", 0, 2, "unread-crossed", null],
                    ["Server.Users", ">", 100, 7, "unread-normal", 0]]'
  firing=$(received firing) resolved=$(received resolved)
  resend || fail "the re-send failed: $(cat "$err")"
  expect_alerts MarlowThreshold "the unread thresholds' alerts were not kept open" \
    "$(threshold_alert "$server" Mail.Dead Mail 15 ">" 10)" \
    "$(threshold_alert "$server" Server.Users Server "" ">" 100)" \
    "$(threshold_alert "$server" Replica.Failed Replication 2 ">" 0)"
  expect_alerts MarlowStale "unread thresholds made the task stale"
  [ "$(received resolved)" -eq $((resolved + 1)) ] ||
    fail "an unread threshold was resolved: resolved $resolved -> $(received resolved)"
  check_hold 240 Mail.Dead

  # marlowctl failing: the state is not known, which MarlowStale says, and the run fails.
  echo 'not a state' >"$scratch/state.json"
  echo 64 >"$scratch/state.exit"
  resend && fail "the re-send succeeded while marlowctl failed"
  [ "$(wc -l <"$err")" -eq 1 ] &&
    grep -q '^forward-alertmanager: marlowctl status --json ended with 64' "$err" ||
    fail "a failing marlowctl did not give one line: $(cat "$err")"
  expect_alerts MarlowStale "a failing marlowctl did not open MarlowStale" \
    "$(stale_alert "$server" "UNKNOWN: marlowctl status ended with 64")"

  # A stale state: MarlowStale with its summary, and the last crossed threshold stays open.
  state UNKNOWN 3 '[["Mail.Dead", ">", 10, 15, "raised", 400]]' 400
  resend || fail "the re-send failed: $(cat "$err")"
  expect_alerts MarlowStale "a stale state did not open MarlowStale" \
    "$(stale_alert "$server" "UNKNOWN: as the test wrote it")"
  check_hold 240 Mail.Dead

  # The clock set back an hour since Mail.Dead was raised: the alarm's time lies ahead of it.
  # The alert is posted open all the same, not refused for starting after it ends.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 17, "raised", -3600]]'
  resend || fail "the re-send of an alarm raised ahead of the clock failed: $(cat "$err")"
  named MarlowThreshold |
    jq -e 'any(.[]; .labels.statistic == "Mail.Dead" and .annotations.value == "17")' >/dev/null ||
    fail "the alarm raised ahead of the clock was not posted: $(named MarlowThreshold)"

  # A member that takes the connection and never answers holds the re-send no longer than the
  # bound, and the others have the alerts all the same.
  state CRITICAL 2 '[["Mail.Dead", ">", 10, 16, "raised", 400]]'
  start_silent
  local began=$EPOCHREALTIME
  PATH="$scratch/bin:$PATH" MARLOW_ALERTMANAGER_URL="$silent $url" "$forwarder" --resend 2>"$err" &&
    fail "a post that was never answered counted as sent"
  within_bound "$began" "the re-send"
  [ "$(wc -l <"$err")" -eq 1 ] && grep -q "^forward-alertmanager: cannot post the state of $server to $silent: " "$err" ||
    fail "the silent member did not give one line: $(cat "$err")"
  named MarlowThreshold |
    jq -e 'any(.[]; .labels.statistic == "Mail.Dead" and .annotations.value == "16")' >/dev/null ||
    fail "the member that answers does not have the alert: $(named MarlowThreshold)"
}

# The data directory of a version 3 server (build 100: thresholds, rules and the interval all
# live in NAMES.NSF) in $scratch/data: the threshold Mail.Dead > -1 whose crossing and return
# run the forwarder, an interval of 1 unit, and Mail.Dead at -5 in the store.
make_marlowd_data() {
  local schema=$1 data="$scratch/data"
  [ -f "$schema" ] || fail "the schema $schema is missing"
  mkdir -p "$data"
  # A rule's command holds at most 79 characters: a short link names the forwarder.
  local command="$scratch/forward-alertmanager"
  ln -s "$forwarder" "$command"
  [ ${#command} -le 79 ] || fail "the temporary directory's path is too long for a command: $command"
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
}

# Sets Mail.Dead in the store of $scratch/data.
set_dead() {
  sqlite3 -bail -cmd '.timeout 5000' "$scratch/data/stats.db" \
    "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', $1)"
}

# start_marlowd MARLOWD TICK_MS [SETTING...]: marlowd on $scratch/data, one interval unit
# lasting TICK_MS, its trace in marlowd.err.
start_marlowd() {
  local marlowd=$1 tick=$2
  shift 2
  mkdir -p "$scratch/work"
  (cd "$scratch/work" &&
   exec env -u NOTIFY_SOCKET -u NNOTES_FAIL -u MARLOW_TEXTFILE NNOTES_DATA="$scratch/data" \
     NNOTES_TICK_MS="$tick" NNOTES_HOST_STATS=0 "$@" "$marlowd") \
    >"$scratch/marlowd.out" 2>"$scratch/marlowd.err" &
  marlowd_pid=$!
}

# Waits until marlowd's trace shows a pass that read Mail.Dead as reading (against "> -1").
wait_for_pass() {
  local trace="Mail.Dead - $1>-1?" deadline=$((SECONDS + kWaitSeconds))
  until grep -sqxF -- "$trace" "$scratch/marlowd.err"; do
    kill -0 "$marlowd_pid" 2>/dev/null || fail "marlowd ended early"
    [ "$SECONDS" -lt "$deadline" ] || fail "no pass traced '$trace'"
    sleep 0.05
  done
}

# marlowd with a Mail.Dead threshold whose rules run the forwarder.
test_marlowd() {
  local marlowd err="$scratch/marlowd.err"
  marlowd=$(absolute "$3")
  make_marlowd_data "$4"
  make_canary
  start_marlowd "$marlowd" 20 MARLOW_ALERTMANAGER_URL="$url"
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

# The re-send with the real marlowd and marlowctl: a crossing made while Alertmanager is down
# arrives with the first re-send after it is up; an Alertmanager restarted with its memory lost
# has it again after the next re-send; the alert of the re-send is the alert marlowd's
# forwarder opens and resolves; a marlowd killed outright is re-sent as MarlowStale.
test_resend() {
  local marlowd marlowctl server address
  marlowd=$(absolute "$3")
  marlowctl=$(absolute "$4")
  make_marlowd_data "$5"
  mkdir -p "$scratch/bin"
  ln -s "$marlowctl" "$scratch/bin/marlowctl"
  server=$(uname -n)
  # The re-send as the timer runs it, with marlowctl found on the path.
  resend() {
    env -u MARLOW_TEXTFILE PATH="$scratch/bin:$PATH" NNOTES_DATA="$scratch/data" \
      MARLOW_ALERTMANAGER_URL="$url" "$forwarder" --resend 2>"$scratch/forwarder.err" ||
      fail "the re-send failed: $(cat "$scratch/forwarder.err")"
  }
  # Waits until marlowctl status ends with STATUS (2 raised, 3 unknown) and, if given, says TEXT.
  wait_for_status() {
    local deadline=$((SECONDS + kWaitSeconds)) status
    while :; do
      status=0
      NNOTES_DATA="$scratch/data" "$marlowctl" status >"$scratch/status.out" 2>&1 || status=$?
      if [ "$status" -eq "$1" ] && grep -qF -- "${2:-}" "$scratch/status.out"; then return 0; fi
      [ "$SECONDS" -lt "$deadline" ] || fail "marlowctl status ended with $status, not $1: $(cat "$scratch/status.out")"
      sleep 0.1
    done
  }
  kStale=$(jq -n --arg server "$server" -r '"length == 1 and .[0].labels == "
    + ({alertname: "MarlowStale", $server} | tojson)
    + " and (.[0].annotations.summary | endswith(\"marlowd hangs or has died\"))"')

  # Alertmanager down at the crossing: marlowd's forwarder cannot post it.
  address=${url#http://}
  stop_alertmanager
  start_marlowd "$marlowd" 1000 MARLOW_ALERTMANAGER_URL="$url" MARLOW_KEEP_ALARMS=1
  wait_for_pass -5
  set_dead 7
  wait_for_status 2
  local deadline=$((SECONDS + kWaitSeconds))
  until [ "$(complaints)" -gt 0 ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the forwarder did not say it could not post the crossing"
    sleep 0.05
  done
  complaints_expected=$(complaints)
  start_alertmanager "$address"
  wait_for_alerts "$kNoAlert" "an alert arrived without a re-send"
  resend
  wait_for_alerts "$(one_alert "$server" Mail 7 ">" -1)" \
    "the crossing made while Alertmanager was down did not arrive with the re-send"
  wait_for_alerts "$kNoAlert" "MarlowStale is open while marlowd passes" MarlowStale
  check_hold 240

  # Alertmanager restarted: it has lost the alert, and the next re-send brings it back.
  stop_alertmanager
  start_alertmanager "$address"
  wait_for_alerts "$kNoAlert" "the restarted Alertmanager still has the alert"
  resend
  wait_for_alerts "$(one_alert "$server" Mail 7 ">" -1)" "the re-send did not bring the alert back"

  # The return and the next crossing come from marlowd's forwarder; the re-send keeps the
  # return resolved and adds no second alert to the crossing.
  set_dead -5
  wait_for_alerts "$kNoAlert" "the return did not resolve the alert"
  resend
  wait_for_alerts "$kNoAlert" "the re-send opened the alert again after the return"
  set_dead 8
  wait_for_alerts "$(one_alert "$server" Mail 8 ">" -1)" "the crossing was not sent"
  resend
  wait_for_alerts "$(one_alert "$server" Mail 8 ">" -1)" "the re-send did not post the same alert"
  check_hold 240

  # Reloads while Mail.Dead stays crossed, the re-send run in each: the same alert from the
  # same start, posted open by the re-sends alone; nothing resolved, and no crossing paged again.
  local starts firing resolved reload
  starts=$(active_alerts | jq -r '.[0].startsAt')
  firing=$(received firing) resolved=$(received resolved)
  for reload in 1 2 3; do
    kill -HUP "$marlowd_pid"
    resend
    local deadline=$((SECONDS + kWaitSeconds))
    until [ "$(grep -c 'alarm(s) carried over' "$scratch/marlowd.err")" -ge "$reload" ]; do
      [ "$SECONDS" -lt "$deadline" ] || fail "marlowd did not restart on SIGHUP $reload"
      sleep 0.05
    done
  done
  resend
  [ "$(active_alerts | jq -r '.[0].startsAt')" = "$starts" ] ||
    fail "the alert starts anew after the reloads: $(active_alerts)"
  [ "$(received firing)" -eq $((firing + 4)) ] && [ "$(received resolved)" -eq $((resolved + 4)) ] ||
    fail "not the 4 re-sends alone through the reloads: firing $firing -> $(received firing)," \
         "resolved $resolved -> $(received resolved)"

  # The store breaks while Mail.Dead is crossed: status names it unread, and the re-send keeps
  # its alert open with the last value read, without calling the task, which passes, stale. The
  # alert is still within its hold from the last post, so what tells is what Alertmanager took:
  # the re-send posts it open again (and MarlowStale resolved), nothing else.
  cp "$scratch/data/stats.db" "$scratch/stats.db.good"
  head -c 4096 /dev/urandom >"$scratch/garbage"
  mv -f "$scratch/garbage" "$scratch/data/stats.db"
  wait_for_status 3
  grep -q 'Mail.Dead' "$scratch/status.out" ||
    fail "status does not name the unread threshold: $(cat "$scratch/status.out")"
  firing=$(received firing) resolved=$(received resolved)
  resend
  [ "$(received firing)" -eq $((firing + 1)) ] && [ "$(received resolved)" -eq $((resolved + 1)) ] ||
    fail "the re-send did not post the unread threshold's alert open again: firing $firing ->" \
         "$(received firing), resolved $resolved -> $(received resolved)"
  wait_for_alerts "$(one_alert "$server" Mail 8 ">" -1)" \
    "the re-send did not keep the unread threshold's alert open"
  wait_for_alerts "$kNoAlert" "the re-send called a task with an unread threshold stale" MarlowStale
  check_hold 240
  mv -f "$scratch/stats.db.good" "$scratch/data/stats.db"
  wait_for_status 2

  # marlowd killed outright: three intervals on, its state is stale, and the re-send says so,
  # with the last raised threshold still open (status stays CRITICAL, saying it is stale).
  kill -KILL "$marlowd_pid"
  wait "$marlowd_pid" 2>/dev/null || true
  marlowd_pid=""
  wait_for_status 2 "marlowd hangs or has died"
  resend
  wait_for_alerts "$kStale" "the re-send of a killed marlowd did not open MarlowStale" MarlowStale
  wait_for_alerts "$(one_alert "$server" Mail 8 ">" -1)" "the last raised threshold was not re-sent"
  check_hold 240
}

# The pull path: marlowd on the example data writes its state file into the directory of
# node_exporter's textfile collector, Prometheus scrapes it (with node_exporter's clock, the time
# collector, and nothing else of node_exporter's) and evaluates the alert rules every second and
# sends to Alertmanager. The example's rules are removed: the thresholds are for Prometheus to
# alert on, as on a fleet, and no command runs on a crossing.
test_prometheus() {
  local marlowd make_data rules data="$scratch/data" textfile="$scratch/textfile" target
  marlowd=$(absolute "$2")
  make_data=$(absolute "$3")
  rules=$(absolute "$4")
  "$make_data" "$data" >/dev/null
  sqlite3 -bail "$data/stats.db" "UPDATE statistic SET value = 0 WHERE facility = 'Mail'"
  sqlite3 -bail "$data/EVENTS4.NSF" \
    "DELETE FROM item WHERE note IN (SELECT note FROM item WHERE name = 'Form' AND value = 'Event')"
  mkdir -p "$textfile"

  start_daemon node_exporter "$node_exporter" --web.listen-address=127.0.0.1:0 \
    --web.disable-exporter-metrics --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfile" --collector.time
  node_exporter_pid=$started_pid
  target=${started_url#http://}
  cat >"$scratch/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ['$rules']
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['${url#http://}']
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['$target']
EOF
  start_daemon prometheus "$prometheus" --config.file="$scratch/prometheus.yml" \
    --storage.tsdb.path="$scratch/tsdb" --web.listen-address=127.0.0.1:0
  prometheus_pid=$started_pid
  local query_url=$started_url
  # Waits until Prometheus answers the query with at least one series.
  wait_for_query() {
    local deadline=$((SECONDS + kWaitSeconds)) result
    until result=$(curl --silent --show-error --fail --max-time 5 --get \
                     --data-urlencode "query=$1" "$query_url/api/v1/query") &&
          jq -e '.data.result | length > 0' >/dev/null <<<"$result"; do
      [ "$SECONDS" -lt "$deadline" ] || fail "Prometheus has no result for $1: $result"
      sleep 0.1
    done
  }
  # The condition: MarlowThreshold of Mail.Dead alone, from this target, with VALUE.
  pulled_alert() {
    jq -n --arg instance "$target" --arg value "$1" -r '"length == 1 and .[0].labels == "
      + ({alertname: "MarlowThreshold", $instance, job: "node", statistic: "Mail.Dead",
          operator: ">"} | tojson)
      + " and (.[0].annotations | {value, threshold}) == "
      + ({$value, threshold: "10"} | tojson)'
  }
  set_mail_dead() {
    sqlite3 -bail -cmd '.timeout 5000' "$data/stats.db" \
      "UPDATE statistic SET value = $1 WHERE facility = 'Mail' AND name = 'Dead'"
  }

  # The example's interval is 5 units: of 200 ms, a pass a second.
  start_marlowd "$marlowd" 200 MARLOW_TEXTFILE="$textfile/marlowd.prom" MARLOW_KEEP_ALARMS=1
  wait_for_query 'marlow_up == 1'
  wait_for_query 'marlow_crossed{statistic="Mail.Dead"} == 0'
  wait_for_alerts "$kNoAlert" "an alert came before any crossing"

  # A crossing with no rule to run: the task's alarm stays clear, and the alert fires all the
  # same, from the comparison.
  set_mail_dead 12
  wait_for_alerts "$(pulled_alert 12)" "the crossing did not fire MarlowThreshold"
  wait_for_query 'marlow_alarm{statistic="Mail.Dead"} == 0'
  wait_for_alerts "$kNoAlert" "MarlowStale fired while marlowd passes" MarlowStale

  # Reloads while Mail.Dead stays crossed: Prometheus keeps the same alert, active since the
  # crossing, and Alertmanager is told of no resolve; nor does MarlowStale or MarlowDown fire.
  # Prometheus is given time to scrape what the last run wrote after its reload.
  active_at() {
    curl --silent --show-error --fail --max-time 5 "$query_url/api/v1/alerts" |
      jq -r '[.data.alerts[] | select(.labels.alertname == "MarlowThreshold")] | map(.activeAt) | join(" ")'
  }
  local active resolved reload deadline
  active=$(active_at)
  resolved=$(received resolved)
  for reload in 1 2 3; do
    kill -HUP "$marlowd_pid"
    deadline=$((SECONDS + kWaitSeconds))
    until [ "$(grep -c 'alarm(s) carried over' "$scratch/marlowd.err")" -ge "$reload" ]; do
      [ "$SECONDS" -lt "$deadline" ] || fail "marlowd did not restart on SIGHUP $reload"
      sleep 0.05
    done
  done
  wait_for_query "max(node_textfile_mtime_seconds) > $(date +%s) + 1"
  wait_for_query "max(timestamp(ALERTS{alertname=\"MarlowThreshold\"})) > $(date +%s) + 1"
  [ "$(active_at)" = "$active" ] || fail "MarlowThreshold was active since $active, now since $(active_at)"
  [ "$(received resolved)" -eq "$resolved" ] || fail "a reload resolved an alert: $(received resolved)"
  wait_for_alerts "$kNoAlert" "a reload made marlowd stale" MarlowStale
  wait_for_alerts "$kNoAlert" "a reload said marlowd is down" MarlowDown

  # The store breaks while Mail.Dead is crossed: MarlowUnread fires three intervals on, and
  # MarlowThreshold stays open with the last value read; the task passes, so it is not stale.
  cp "$data/stats.db" "$scratch/stats.db.good"
  head -c 4096 /dev/urandom >"$scratch/garbage"
  mv -f "$scratch/garbage" "$data/stats.db"
  # (Without the host's figures, the example's Mem and Disk thresholds are never read either.)
  wait_for_alerts "$(jq -n --arg instance "$target" -r '"any(.[]; .labels == "
      + ({alertname: "MarlowUnread", $instance, job: "node", statistic: "Mail.Dead"} | tojson)
      + " and .annotations.reason == \"store unreadable\")"')" \
    "the broken store did not fire MarlowUnread" MarlowUnread
  wait_for_alerts "$(pulled_alert 12)" "MarlowThreshold was not kept open while the store is broken"
  wait_for_alerts "$kNoAlert" "a broken store made marlowd stale" MarlowStale

  # Read again, and back below the threshold: both resolve.
  mv -f "$scratch/stats.db.good" "$data/stats.db"
  set_mail_dead 3
  wait_for_alerts "$kNoAlert" "the return did not resolve MarlowThreshold"
  wait_for_alerts '[.[] | select(.labels.statistic == "Mail.Dead")] | length == 0' \
    "the read did not resolve MarlowUnread" MarlowUnread

  # Killed outright, marlowd leaves its last file, which node_exporter goes on serving.
  kill -KILL "$marlowd_pid"
  wait "$marlowd_pid" 2>/dev/null || true
  marlowd_pid=""
  wait_for_alerts "$(jq -n --arg instance "$target" -r '"length == 1 and .[0].labels == "
      + ({alertname: "MarlowStale", $instance, job: "node"} | tojson)')" \
    "a killed marlowd did not fire MarlowStale" MarlowStale
}

start_alertmanager
case $mode in
  forwarder) test_forwarder ;;
  state) test_state ;;
  marlowd) test_marlowd "$@" ;;
  resend) test_resend "$@" ;;
  prometheus) test_prometheus "$@" ;;
esac
echo "PASS: $mode"
