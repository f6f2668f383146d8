#!/usr/bin/env bash
# Runs the package under a real service manager: a minimal Debian system, built with mmdebstrap
# from the package sources apt uses here and cached between runs, booted with systemd-nspawn
# on a private network. Installs the package that DIR holds (marlow_*.deb, from
# scripts/package) and checks what the unit does: installing starts nothing, a start reaches
# "active (running)" through READY=1 as marlow without capabilities, crossings run their
# commands (the installed Alertmanager forwarder posting to a real Alertmanager too), a writer
# in group marlow writes the statistics store while marlowd reads it and after, an unreadable
# configuration leaves the unit failed, a killed task is restarted, systemctl reload restarts it
# in place (never failed, inactive or marlow_up 0 meanwhile), a stop waits for a running
# command, the log rotates, the unit runs again after a reboot, and removing keeps the data that
# purging removes. Every container it starts is stopped again, also when a check fails.
#   systemd.sh DIR
# MARLOW_ROOTFS_CACHE names the cache directory (default /var/cache/marlow-test); the rootfs is
# built anew when the package sources, the suite or the package list change.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
name=system
fail() {
  echo "$name: $*" >&2
  exit 1
}
debs=("$1"/marlow_*_*.deb)
[ -f "${debs[0]}" ] || fail "no marlow_*.deb in $1: the package build failed or did not run"
deb=$(realpath "${debs[0]}")
[ "$(id -u)" -eq 0 ] || fail "booting a container needs root"
for tool in mmdebstrap systemd-nspawn nsenter dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed; scripts/setup installs it"
done

# --- The rootfs, cached -------------------------------------------------------------------

# The suite of this machine, so that the package built here runs there.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || fail "no VERSION_CODENAME in /etc/os-release"
# The sources apt uses here, as they stand.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || fail "apt has no package sources here"
# systemd and what the checks use, and the package's own dependencies (the first of each set
# of alternatives), since the container has no network to fetch them from.
packages=(systemd systemd-sysv dbus logrotate sqlite3 curl jq prometheus-alertmanager)
while read -r dependency; do
  dependency=${dependency%%|*}
  dependency=${dependency%%(*}
  dependency=${dependency//[[:space:]]/}
  [ -n "$dependency" ] && packages+=("$dependency")
done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n')
include=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)

cache=${MARLOW_ROOTFS_CACHE:-/var/cache/marlow-test}
mkdir -p "$cache"
key=$( { echo "$suite $include"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
rootfs=$cache/$suite-$key.tar
exec 9>"$cache/lock"
flock 9
if [ ! -f "$rootfs" ]; then
  echo "$name: building the $suite rootfs in $rootfs"
  rm -rf "$cache/$suite"-*.tar "$cache/partial.tar"
  # mmdebstrap writes a tarball for a name that ends in .tar; it is renamed once complete.
  mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$cache/partial.tar" \
    "${sources[@]}" >"$cache/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$cache/mmdebstrap.log" >&2; fail "mmdebstrap failed; its log is $cache/mmdebstrap.log"; }
  mv "$cache/partial.tar" "$rootfs"
fi
flock -u 9

# --- The container -------------------------------------------------------------------------

scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/marlow-system.XXXXXX")
root=$scratch/root
machine=marlow-test-$$
nspawn=""    # the systemd-nspawn process of the running container
init=""      # the container's process 1, as the host sees it
watcher=""   # the loop that watches the unit during the reload, while it runs

# Stops the running container: a clean power-off first, then by force.
stop_container() {
  [ -n "$nspawn" ] || return 0
  if kill -0 "$nspawn" 2>/dev/null; then
    [ -n "$init" ] && kill -s RTMIN+4 "$init" 2>/dev/null
    for _ in $(seq 1 150); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$nspawn" 2>/dev/null; then
      [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
      sleep 1
      kill -KILL "$nspawn" 2>/dev/null
    fi
  fi
  wait "$nspawn" 2>/dev/null || true
  nspawn="" init=""
}
cleanup() {
  [ -z "$watcher" ] || { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null || true; }
  stop_container
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$root"
tar -x -C "$root" -f "$rootfs"
cp "$deb" "$root/root/marlow.deb"

# Boots the container and waits until its system is up. Without a service manager on the host
# nspawn neither registers the machine nor makes a scope: --register=no and --keep-unit.
boot() {
  systemd-nspawn --quiet -D "$root" -b -M "$machine" --private-network --register=no \
    --keep-unit </dev/null >>"$scratch/console.log" 2>&1 &
  nspawn=$!
  for _ in $(seq 1 300); do
    init=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$init" ] && break
    kill -0 "$nspawn" 2>/dev/null || fail "the container did not boot: $(tail -n 20 "$scratch/console.log")"
    sleep 0.1
  done
  [ -n "$init" ] || fail "the container's systemd did not start: $(tail -n 20 "$scratch/console.log")"
  # Until the service manager listens, systemctl answers nothing; then "starting" until booted.
  local state=""
  for _ in $(seq 1 600); do
    state=$(inside systemctl is-system-running 2>/dev/null) || true
    case $state in
      running) return 0 ;;
      degraded | maintenance | stopping) break ;;
    esac
    sleep 0.2
  done
  fail "the container's system is ${state:-not up}: $(inside systemctl --failed --no-pager 2>&1)"
}
# Runs a command inside the container, as root, in a clean environment.
inside() {
  nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# The unit's property (ActiveState, MainPID, ...).
property() { inside systemctl show -P "$2" "$1"; }
# Waits up to SECONDS until the unit's property has the value.
wait_property() {
  local unit=$1 prop=$2 value=$3 seconds=$4
  for _ in $(seq 1 $((seconds * 5))); do
    [ "$(property "$unit" "$prop")" = "$value" ] && return 0
    sleep 0.2
  done
  return 1
}
# Waits up to SECONDS until marlowd's journal holds the text.
wait_journal() {
  local text=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 5))); do
    journal_has "$text" && return 0
    sleep 0.2
  done
  return 1
}
journal() { inside journalctl -u marlowd --no-pager -o cat; }
# Whether marlowd's journal holds the text. The journal is read to its end first: grep -q, left
# to stop at the first match, would break journalctl's pipe, and under pipefail a journal that
# holds the text would count as one that does not.
journal_has() { grep -qF -- "$1" <<<"$(journal)"; }
# Runs SQL on a database of the data directory as marlow, as any writer of marlow's would.
as_marlow_sql() {
  inside setpriv --reuid=marlow --regid=marlow --init-groups sqlite3 "/var/lib/marlow/$1" "$2"
}
step() { echo "$name: $*"; }

boot
step "booted the $suite container"

# --- Install: nothing runs without configuration ---------------------------------------------

out=$(inside dpkg -i /root/marlow.deb 2>&1) || fail "dpkg -i failed: $out"
[ "$(property marlowd UnitFileState)" = enabled ] || fail "the unit is not enabled after install"
[ "$(property marlowd ActiveState)" = inactive ] ||
  fail "installing started marlowd without configuration: $(property marlowd ActiveState)"
inside test -d /var/lib/marlow || fail "no /var/lib/marlow after install"
# The re-send to Alertmanager stays off until the administrator enables its timer.
[ "$(property marlow-resend.timer UnitFileState)" = disabled ] &&
  [ "$(property marlow-resend.timer ActiveState)" = inactive ] ||
  fail "installing enabled or started marlow-resend.timer: $(property marlow-resend.timer UnitFileState)"
step "installed: enabled, inactive without NAMES.NSF"

# The example configuration, with passes every second, owned by marlow.
inside /usr/share/doc/marlow/examples/make-data /var/lib/marlow >/dev/null
inside sqlite3 /var/lib/marlow/EVENTS4.NSF "UPDATE item SET value = 1 WHERE name = 'Interval'"
# A slow Mail rule: a command that runs for a while, to stop the service during it.
inside sqlite3 /var/lib/marlow/EVENTS4.NSF "
  INSERT INTO note (id, class) VALUES (900, 1);
  INSERT INTO item (note, seq, name, value) VALUES
    (900, 1, 'Form', 'Event'), (900, 2, 'Enabled', '1'), (900, 3, 'Server', '*'),
    (900, 4, 'Type', '3'), (900, 5, 'Severity', '2'), (900, 6, 'Method', 'echo'),
    (900, 7, 'SendTo', ''), (900, 8, 'Database', ''), (900, 9, 'Filter', ''),
    (900, 10, 'Arguments', 'SLOW START; sleep 4; echo SLOW END');"
inside chown -R marlow:marlow /var/lib/marlow

# --- Start: READY=1 after the configuration, as marlow, no capabilities ----------------------

out=$(inside systemctl start marlowd 2>&1) || fail "systemctl start failed: $out $(journal)"
# The start returned once READY=1 came: by then the configuration was read and reported.
inside grep -q 'events will be forwarded' /var/lib/marlow/log.txt ||
  fail "the start returned before the report was logged: $(inside cat /var/lib/marlow/log.txt)"
grep -q 'Active: active (running)' <<<"$(inside systemctl status marlowd --no-pager)" ||
  fail "marlowd is not active (running): $(inside systemctl status marlowd --no-pager)"
[ "$(property marlowd StatusText)" = "Waiting to Monitor" ] ||
  fail "the status text is '$(property marlowd StatusText)'"
pid=$(property marlowd MainPID)
[ "$(inside stat -c %U "/proc/$pid")" = marlow ] || fail "marlowd does not run as marlow"
caps=$(inside grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' "/proc/$pid/status" | awk '{print $2}' | sort -u)
[ "$caps" = 0000000000000000 ] || fail "marlowd holds capabilities: $(inside grep ^Cap "/proc/$pid/status")"
step "started: active (running) after READY=1, as marlow, no capabilities"

# --- Crossings run their commands, the installed forwarder included --------------------------

wait_journal "MAIL ALERT Mail.Dead is 12" 20 || fail "the Mail crossing ran no command: $(journal)"
wait_journal "SLOW END" 20 || fail "the slow rule did not run: $(journal)"
# Alone on the container's loopback: without a cluster, which would look for a private address
# to announce and, finding none, stop the Alertmanager; ready once its API answers.
inside sh -c 'echo "ARGS=\"--cluster.listen-address= --web.listen-address=127.0.0.1:9093\"" \
  >/etc/default/prometheus-alertmanager'
# Its start at boot may already have failed often enough to hit the start limit.
inside systemctl reset-failed prometheus-alertmanager
inside systemctl restart prometheus-alertmanager || fail "the Alertmanager does not start"
for _ in $(seq 1 150); do
  inside curl -sf http://127.0.0.1:9093/-/ready >/dev/null 2>&1 && break
  sleep 0.2
done
inside curl -sf http://127.0.0.1:9093/-/ready >/dev/null 2>&1 ||
  fail "the Alertmanager does not answer: $(inside systemctl status prometheus-alertmanager --no-pager)"
as_marlow_sql stats.db "INSERT OR REPLACE INTO statistic VALUES ('Server', 'Users', 150)"
alerts=""
for _ in $(seq 1 100); do
  alerts=$(inside curl -s http://127.0.0.1:9093/api/v2/alerts || true)
  jq -e 'any(.[]; .labels.alertname == "MarlowThreshold" and .labels.statistic == "Server.Users")' \
    <<<"$alerts" >/dev/null 2>&1 && break
  sleep 0.2
done
jq -e 'any(.[]; .labels.statistic == "Server.Users" and .annotations.value == "150")' \
  <<<"$alerts" >/dev/null 2>&1 ||
  fail "the forwarder posted no Server.Users alert: $alerts $(journal | tail -n 20)"
if journal_has 'not found'; then fail "a command was not found: $(journal | grep 'not found')"; fi
step "crossings ran their commands; the installed forwarder posted to the Alertmanager"

# --- A writer in group marlow writes the store while marlowd reads it --------------------------

# The setup marlowd(8) gives: the writer joins group marlow, and the store, here handed over to
# it, is group-writable, as are the side files a pass may have open beside it; the unit makes
# the data directory group-writable and set-group-ID.
inside useradd --system --no-create-home --shell /usr/sbin/nologin statwriter
inside usermod -aG marlow statwriter
inside sh -c 'cd /var/lib/marlow && chmod 660 stats.db &&
  { chmod 660 stats.db-wal stats.db-shm 2>/dev/null || true; } && chown statwriter stats.db'
# Runs SQL on the store as the writer, waiting up to 5 s for a lock, stopping at the first error.
as_writer_sql() {
  inside setpriv --reuid=statwriter --regid=statwriter --init-groups \
    sqlite3 -bail -cmd '.timeout 5000' /var/lib/marlow/stats.db "$1"
}
store_files() { inside ls -la /var/lib/marlow; }
# Every write must succeed: a refused one ("attempt to write a readonly database") fails the test.
writes=0
write_store() {
  local out
  out=$(as_writer_sql "$1" 2>&1) || fail "the writer in group marlow could not write the store" \
    "($1): $out $(store_files) $(journal | tail -n 5)"
  writes=$((writes + 1))
}
# Leaving WAL mode needs the store to itself, and SQLite does not wait for that: the switch is
# tried again while a pass reads. A switch can also answer the new mode and yet not hold: a
# -wal file its writer could not remove puts the store back into WAL mode at the next open, so
# the mode is asked again on a connection of its own.
journal_mode() {
  local mode=$1 out=""
  for _ in $(seq 1 100); do
    out=$(as_writer_sql "PRAGMA journal_mode = $mode" 2>&1) && [ "$out" = "$mode" ] &&
      out=$(as_writer_sql "PRAGMA journal_mode" 2>&1) && [ "$out" = "$mode" ] && return 0
    sleep 0.1
  done
  fail "the writer could not put the store into $mode mode: $out $(store_files)"
}
# Mail.Dead stays above its threshold, so no new crossing runs the slow rule: each value the
# writer sets shows in marlowd's trace once a pass has read it. Until then the writer keeps
# writing another statistic, so that its writes meet marlowd's reads.
value=1000
for mode in wal delete wal; do
  journal_mode "$mode"
  for _ in 1 2 3; do
    value=$((value + 1))
    write_store "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', $value)"
    for tick in $(seq 1 100); do
      journal_has "Mail.Dead - $value>10?" && break
      [ "$tick" -lt 100 ] ||
        fail "marlowd did not read the writer's $value in $mode mode: $(journal | tail -n 8)"
      write_store "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Waiting', $tick)"
      sleep 0.1
    done
  done
done
if journal_has 'statistics store'; then
  fail "marlowd reported the store while the writer wrote it: $(journal | grep -F 'statistics store')"
fi
# Stopped, marlowd leaves the writer nothing it cannot write, in either mode.
inside systemctl stop marlowd
write_store "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Waiting', 0)"
journal_mode delete
write_store "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Waiting', 1)"
journal_mode wal
step "a writer in group marlow wrote the store ($writes writes, WAL and rollback journal)" \
  "while marlowd read each change, and after it stopped"

# --- A writer as root feeds the store while marlowd reads it as marlow -------------------------

# The store handed to root, root:marlow 0644, as a writer running as root keeps it: its live
# -wal and -shm are root's and read-only to marlow, and are read as they are. One connection
# writes a value every 50 ms; every write must succeed and marlowd must read the last one.
inside chown root:marlow /var/lib/marlow/stats.db
inside chmod 644 /var/lib/marlow/stats.db
inside systemctl start marlowd
reports=$(journal | grep -cF 'statistics store' || true)
inside sh -c 'for i in $(seq 3001 3100); do
    echo "INSERT OR REPLACE INTO statistic VALUES ('"'Mail', 'Dead'"', $i);"; sleep 0.05
  done | sqlite3 -bail -cmd ".timeout 5000" /var/lib/marlow/stats.db' ||
  fail "the root writer could not write the store: $(store_files)"
for _ in $(seq 1 100); do
  journal_has "Mail.Dead - 3100>10?" && break
  sleep 0.1
done
journal_has "Mail.Dead - 3100>10?" ||
  fail "marlowd did not read the root writer's last value: $(journal | tail -n 8) $(store_files)"
[ "$(journal | grep -cF 'statistics store' || true)" = "$reports" ] ||
  fail "marlowd reported the store the root writer wrote: $(journal | grep -F 'statistics store')"
inside systemctl stop marlowd
# This start is one more than the later checks of the start limit count on.
inside systemctl reset-failed marlowd
inside sqlite3 -bail /var/lib/marlow/stats.db "INSERT OR REPLACE INTO statistic VALUES ('Mail', 'Dead', 3101)" ||
  fail "root could not write the store after marlowd stopped: $(store_files)"
step "a writer as root wrote the store 100 times on one connection while marlowd read it as marlow"

# --- Stop during a command: it runs to its end, then marlowd ends cleanly ---------------------

# The slow rule ran before: wait for its next start, the one after the restart. Only the
# command's own line counts: the report at every start names the rule's command line too.
slow_starts() { journal | grep -cxF 'SLOW START' || true; }
starts=$(slow_starts)
# Without the state file the restart has no alarm to carry over, so Mail.Dead, still crossed,
# runs its rules again.
inside rm -f /var/lib/marlow/marlowd.prom
inside systemctl restart marlowd
for _ in $(seq 1 100); do
  [ "$(slow_starts)" -gt "$starts" ] && break
  sleep 0.2
done
[ "$(slow_starts)" -gt "$starts" ] ||
  fail "the slow rule did not start after the restart: $(journal | tail -n 12)"
inside systemctl stop marlowd
# In the journal: the stop came while the command ran, the command ended, then marlowd.
last() { journal | grep -nF -- "$1" | tail -n 1 | cut -d: -f1; }
stopping=$(last 'Stopping marlowd.service') slow=$(last 'SLOW END') end=$(last 'Termination complete')
[ -n "$stopping" ] && [ -n "$slow" ] && [ -n "$end" ] && [ "$(last 'SLOW START')" -lt "$stopping" ] &&
  [ "$stopping" -lt "$slow" ] && [ "$slow" -lt "$end" ] ||
  fail "the stop did not wait for the command: $(journal | tail -n 12)"
[ "$(property marlowd Result)" = success ] && [ "$(property marlowd ExecMainStatus)" = 0 ] ||
  fail "the stop did not end cleanly: $(property marlowd Result) $(property marlowd ExecMainStatus)"
step "a stop during a command waited for it and ended cleanly"

# --- A crash is restarted ---------------------------------------------------------------------

inside systemctl start marlowd
pid=$(property marlowd MainPID)
restarts=$(property marlowd NRestarts)
inside sh -c "kill -KILL $pid"
for _ in $(seq 1 100); do
  new=$(property marlowd MainPID)
  [ "$new" != 0 ] && [ "$new" != "$pid" ] && [ "$(property marlowd ActiveState)" = active ] && break
  sleep 0.2
done
[ "$new" != 0 ] && [ "$new" != "$pid" ] && [ "$(property marlowd SubState)" = running ] ||
  fail "marlowd was not restarted after SIGKILL: $(inside systemctl status marlowd --no-pager)"
[ "$(property marlowd NRestarts)" -gt "$restarts" ] || fail "NRestarts did not grow"
step "a crash (SIGKILL) was restarted"

# --- systemctl reload: restarted in place, never failed, inactive or down ---------------------

# A threshold added to the configuration: only a run that has read it afresh traces it.
inside sqlite3 /var/lib/marlow/EVENTS4.NSF "
  INSERT INTO note (id, class) VALUES (901, 1);
  INSERT INTO item (note, seq, name, value) VALUES
    (901, 1, 'Form', 'Statistic Monitor'), (901, 2, 'LayoutCheck', '1'), (901, 3, 'Server', '*'),
    (901, 4, 'Statistic', 'Mail.Waiting'), (901, 5, 'Unused', ''), (901, 6, 'Operator', '>'),
    (901, 7, 'Threshold', 100000);"
wait_journal "Mail.Dead - " 20 || fail "marlowd does not pass: $(journal | tail -n 8)"
if journal_has "Mail.Waiting - "; then fail "the added threshold was traced before the reload"; fi
for _ in $(seq 1 100); do
  inside grep -qx 'marlow_up 1' /var/lib/marlow/marlowd.prom && break
  sleep 0.2
done
inside grep -qx 'marlow_up 1' /var/lib/marlow/marlowd.prom ||
  fail "the state file does not say marlowd runs: $(inside cat /var/lib/marlow/marlowd.prom)"
pid=$(property marlowd MainPID)
ready=$(journal | grep -cF 'events will be forwarded' || true)
# Mail.Dead is crossed: with the unit's MARLOW_KEEP_ALARMS=1 the reload pages it no second time.
alerts=$(journal | grep -cF 'MAIL ALERT Mail.Dead' || true)
carried=$(journal | grep -cF 'alarm(s) carried over' || true)
# Watches the unit's state and the state file's marlow_up throughout the reload.
watch_file=$scratch/reload-watch
(
  while [ ! -e "$watch_file.stop" ]; do
    echo "$(property marlowd ActiveState) $(inside grep -h '^marlow_up ' /var/lib/marlow/marlowd.prom)"
    sleep 0.05
  done
) >"$watch_file" 2>&1 &
watcher=$!
sleep 0.5
out=$(inside systemctl reload marlowd 2>&1) || fail "systemctl reload failed: $out $(journal | tail -n 12)"
for _ in $(seq 1 100); do
  [ "$(journal | grep -cF 'events will be forwarded' || true)" -gt "$ready" ] &&
    journal_has "Mail.Waiting - " && [ "$(property marlowd ActiveState)" = active ] && break
  sleep 0.2
done
sleep 0.5
touch "$watch_file.stop"
wait "$watcher"
watcher=""
samples=$(cat "$watch_file")
journal_has "Mail.Waiting - " || fail "the reload did not read the configuration: $(journal | tail -n 12)"
[ "$(property marlowd MainPID)" = "$pid" ] || fail "the reload changed the process: $pid, now $(property marlowd MainPID)"
[ "$(property marlowd ActiveState)" = active ] && [ "$(property marlowd SubState)" = running ] ||
  fail "after the reload the unit is $(property marlowd ActiveState)/$(property marlowd SubState)"
[ -n "$samples" ] || fail "nothing was watched during the reload"
[ "$(journal | grep -cF 'alarm(s) carried over' || true)" -gt "$carried" ] ||
  fail "the reload carried no alarms over: $(journal | tail -n 12)"
[ "$(journal | grep -cF 'MAIL ALERT Mail.Dead' || true)" = "$alerts" ] ||
  fail "the reload paged Mail.Dead again: $(journal | tail -n 12)"
if grep -vxE '(active|reloading) marlow_up 1' <<<"$samples" >/dev/null; then
  fail "during the reload: $(grep -vxE '(active|reloading) marlow_up 1' <<<"$samples" | sort | uniq -c)"
fi
step "systemctl reload restarted marlowd in place ($(wc -l <<<"$samples") samples: never failed," \
  "inactive or marlow_up 0), read the configuration afresh and paged nothing twice"

# --- Log rotation ---------------------------------------------------------------------------

inside logrotate -f /etc/logrotate.d/marlow || fail "logrotate failed"
inside test -f /var/lib/marlow/log.txt.1 || fail "log.txt was not rotated"
inside systemctl stop marlowd
inside grep -q 'Termination complete' /var/lib/marlow/log.txt ||
  fail "no new log.txt after the rotation: $(inside ls -l /var/lib/marlow)"
[ "$(inside stat -c %U /var/lib/marlow/log.txt)" = marlow ] || fail "the new log.txt is not marlow's"
step "logrotate rotated the log; marlowd went on in a new log.txt"

# --- A configuration marlow cannot read leaves the unit failed --------------------------------

inside chown root:root /var/lib/marlow/NAMES.NSF
inside chmod 600 /var/lib/marlow/NAMES.NSF
if inside systemctl start marlowd 2>/dev/null; then fail "systemctl start succeeded without a configuration"; fi
# Restarted a few times, then given up: failed, not restarting for ever.
wait_property marlowd ActiveState failed 60 ||
  fail "the unit is $(property marlowd ActiveState), not failed: $(inside systemctl status marlowd --no-pager)"
[ "$(property marlowd ExecMainStatus)" = 255 ] || fail "exit status $(property marlowd ExecMainStatus), not 255"
journal_has 'Error: unable to open NAMES.NSF.' || fail "the journal lacks the reason: $(journal | tail)"
sleep 4
[ "$(property marlowd ActiveState)" = failed ] || fail "the unit went on restarting after the start limit"
inside systemctl reset-failed marlowd
inside chown marlow:marlow /var/lib/marlow/NAMES.NSF
step "an unreadable configuration left the unit failed (status 255, start limit)"

# --- After a reboot it runs -------------------------------------------------------------------

inside systemctl reboot || true
wait "$nspawn" 2>/dev/null || true
nspawn="" init=""
boot
wait_property marlowd SubState running 30 ||
  fail "marlowd does not run after the reboot: $(inside systemctl status marlowd --no-pager)"
step "after a reboot marlowd runs"

# --- Remove keeps the data, purge removes it --------------------------------------------------

out=$(inside dpkg -r marlow 2>&1) || fail "dpkg -r failed: $out"
inside test -f /var/lib/marlow/NAMES.NSF || fail "removing the package lost the data"
# No marlowd is left running (the container has no pgrep: its /proc says it).
if inside sh -c 'grep -qx marlowd /proc/[0-9]*/comm' 2>/dev/null; then
  fail "marlowd still runs after the package was removed"
fi
out=$(inside dpkg -P marlow 2>&1) || fail "dpkg -P failed: $out"
inside test ! -e /var/lib/marlow || fail "purging left /var/lib/marlow"
step "remove kept the data, purge removed it"

stop_container
echo "$name: every check passed"
