# Shared by the package tests: a scratch directory that goes away at the end, and one marlowd
# run in the background on $NNOTES_DATA.

scratch=$(mktemp -d)
marlowd_pid=
cleanup() {
  [ -z "$marlowd_pid" ] || kill -KILL "$marlowd_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# StartMarlowd PROGRAM: starts it, its output in $scratch/marlowd.out and .err.
StartMarlowd() {
  "$1" >"$scratch/marlowd.out" 2>"$scratch/marlowd.err" &
  marlowd_pid=$!
}

# WaitForText FILE TEXT: waits up to 10 s until FILE holds TEXT; 1 when it did not come.
WaitForText() {
  for _ in $(seq 200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# StopMarlowd: asks marlowd to stop and answers with its exit status.
StopMarlowd() {
  local status=0
  kill -TERM "$marlowd_pid"
  wait "$marlowd_pid" || status=$?
  marlowd_pid=
  return "$status"
}
