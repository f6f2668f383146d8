# What the Windows scripts of the service and the installer share: sourced, with WINEPREFIX set
# and a wineserver kept running.

# The Windows name of a Linux path: Wine's Z: drive is the root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A Wine program's output without its CRs; how it ended is told by what it says.
w() { { wine "$@" </dev/null 2>/dev/null || true; } | tr -d '\r'; }
# The state number of the service marlowd as sc query shows it (1 STOPPED, 4 RUNNING).
state() { w sc query marlowd | sed -n 's/^ *STATE *: \([0-9]*\).*/\1/p'; }
# Waits up to 60 s for the service to be in state $1.
wait_state() {
  for _ in $(seq 300); do [ "$(state)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
# The task's process id, as the first line of the lock file in the data directory $1 says.
task_pid() { head -n 1 "$1/marlowd.lock" 2>/dev/null | tr -d '\r'; }
