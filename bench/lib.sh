# Helpers shared by the bench scripts (sourced, never run): free ports, waiting for a
# listener, processes started in sessions of their own, and the CPU time and resident memory
# of a session read from /proc.

# A free loopback TCP port (a UDP one with "udp").
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(type=socket.SOCK_DGRAM if len(sys.argv)>1 else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$@"
}

# What a bench needs, gathered before it starts anything: need COMMAND PACKAGE, need_built
# PROGRAM (a target of BUILD), then check_needs, which lists what is missing and fails.
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$1 (package $2)"); }
need_built() { [ -x "$BUILD/$1" ] || missing+=("$BUILD/$1 (cmake --build $BUILD --target $1)"); }
check_needs() {
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0" .sh): missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  return 1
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

# The /proc/PID/stat lines of every process in session sid, as "pid utime stime" (one awk
# for all of them: a process per file would cost more than the proxies being measured).
session_stats() {
  # cat, not awk on the files: a process that ends between the glob and the read would stop awk.
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v sid="$1" '{
    pid = $1
    sub(/^[^(]*\(.*\) /, "")  # fields after the name: state ppid pgrp session ... utime(12) stime(13)
    if ($4 == sid) print pid, $12, $13
  }'
}

# CPU seconds (user + system) of every process in session sid.
cpu_of() {
  session_stats "$1" | awk -v hz="$(getconf CLK_TCK)" '{t += $2 + $3} END {printf "%.3f", t / hz}'
}

# Resident memory in KiB of every process in session sid.
rss_of() {
  local total=0 pid _
  while read -r pid _; do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done < <(session_stats "$1")
  echo "$total"
}

# The origin the benches download from: nginx serving $T/www on 127.0.0.1:PORT without
# keep-alive, with the server blocks in MORE beside it (nginx.conf text). Started, and waited for.
start_origin() {  # PORT [MORE]
  cat >"$T/nginx.conf" <<EOF
daemon on; pid $T/nginx.pid; error_log $T/nginx.err; worker_processes 4;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections 16384; }
http { access_log off; sendfile on;
  server { listen 127.0.0.1:$1 backlog=4096; root $T/www; keepalive_timeout 0; }
${2:-}}
EOF
  nginx -c "$T/nginx.conf" && wait_port "$1"
}

# The geodata addresses of a core's profile: nowhere, so that no core fetches any.
GEOX="geox-url: {geoip: 'http://127.0.0.1:1/geoip.dat', mmdb: 'http://127.0.0.1:1/Country.mmdb', geosite: 'http://127.0.0.1:1/geosite.dat'}"

median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
