# Helpers shared by the bench scripts (sourced, never run): free ports, waiting for a
# listener, processes started in sessions of their own, and the CPU time and resident memory
# of a session read from /proc.

# A free loopback TCP port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something listens on port (up to 10 s).
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1 (see ${T:-.}/*.log)" >&2
  return 1
}

# Starts a command in a session of its own (so that its forks are counted and stopped with
# it); prints the session id.
start() {
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 &
  echo $!
}

# CPU seconds (user + system) of every process in session sid.
cpu_of() {
  local sid=$1 total=0 f rest
  for f in /proc/[0-9]*/stat; do
    rest=$(cat "$f" 2>/dev/null) || continue
    rest=${rest##*) }
    # fields after the name: state ppid pgrp session ... utime(12) stime(13)
    set -- $rest
    [ "$4" = "$sid" ] && total=$((total + ${12} + ${13}))
  done
  echo "$total $(getconf CLK_TCK)" | awk '{printf "%.3f", $1 / $2}'
}

# Resident memory in KiB of every process in session sid.
rss_of() {
  local sid=$1 total=0 f rest pid
  for f in /proc/[0-9]*/stat; do
    rest=$(cat "$f" 2>/dev/null) || continue
    pid=${f#/proc/}
    pid=${pid%/stat}
    rest=${rest##*) }
    set -- $rest
    if [ "$4" = "$sid" ]; then
      total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
    fi
  done
  echo "$total"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
