#!/usr/bin/env bash
# TUIC between two cores on loopback beside the Shadowsocks aes-128-gcm pair, in one run: the
# download throughput through each pair (curl through the client core's mixed port to nginx,
# via the server core), and the rate of new proxied connections over one QUIC connection. Run
# by hand (never by the test command); it installs nothing and says what it is missing.
#
#   bench/tuic_bench.sh [BUILD_DIR]            (default: build)
#
# Settings from the environment: SIZE_MIB (512) for the download, REPEAT (3) downloads per row
# (the median is shown), CLIENTS (16) and RATE_SECONDS (5) for the connection rate,
# CONGESTION ("" : the transport's own; or bbr, cubic, new_reno) for both TUIC ends, TUIC_OPTS
# (e.g. "fast-open: true") more keys of the tuic proxy entry.
#
# Needs: nginx, curl, and the build's vorla-runner and load_bench
# (cmake --build BUILD --target vorla-runner load_bench).
set -u

BUILD=${1:-build}
SIZE_MIB=${SIZE_MIB:-512}
REPEAT=${REPEAT:-3}
CLIENTS=${CLIENTS:-16}
SECONDS_RATE=${RATE_SECONDS:-5}
CONGESTION=${CONGESTION:-}
TUIC_OPTS=${TUIC_OPTS:-}

RUNNER=$BUILD/vorla-runner
LOAD=$BUILD/load_bench

. "$(dirname "$0")/lib.sh"
need nginx nginx
need curl curl
need openssl openssl
need_built vorla-runner
need_built load_bench
check_needs || exit 1

T=$(mktemp -d /tmp/tuic_bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT

wait_log() {  # file text
  for _ in $(seq 100); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tuic_bench: \"$2\" not in $1" >&2
  return 1
}

echo "tuic_bench: $(date -u '+%F %T') UTC, $(nproc) CPUs, uptime: $(uptime)"

# ---- origin ----
chmod 0755 "$T"
mkdir -p "$T/www"
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$T/www/big"
head -c 4096 /dev/urandom >"$T/www/small"
read -r SMALL_SIZE SMALL_DIGEST < <("$LOAD" digest "$T/www/small")
WEB=$(free_port)
start_origin "$WEB" || exit 1

# ---- the cores: a server and a client core per protocol ----
core() {  # name mixed-port extra-yaml
  mkdir -p "$T/$1"
  printf 'mixed-port: %s\nbind-address: 127.0.0.1\nlog-level: warning\n%s\n%s\n' "$2" "$GEOX" "$3" >"$T/$1/config.yaml"
  local sid
  sid=$(start "$T/$1.log" "$RUNNER" -d "$T/$1" -f "$T/$1/config.yaml")
  PIDS+=("$sid")
  wait_port "$2" || exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tuic.bench \
  -addext subjectAltName=DNS:tuic.bench -keyout "$T/key.pem" -out "$T/cert.pem" >/dev/null 2>&1 || exit 1

SS=$(free_port)
core ss-server "$(free_port)" "ss-config: ss://aes-128-gcm:bench-pass@127.0.0.1:$SS
rules:
  - MATCH,DIRECT"
wait_port "$SS" || exit 1
SS_CLIENT=$(free_port)
core ss-client "$SS_CLIENT" "proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: $SS, cipher: aes-128-gcm, password: bench-pass}
rules:
  - MATCH,ss"

TUIC=$(free_port udp)
core tuic-server "$(free_port)" "tuic-server:
  enable: true
  listen: 127.0.0.1:$TUIC
  token: [bench-token]
  certificate: $T/cert.pem
  private-key: $T/key.pem
  congestion-controller: '$CONGESTION'
  authentication-timeout: 3000
rules:
  - MATCH,DIRECT"
TUIC_CLIENT=$(free_port)
# A stream limit far above what the rate part keeps counted, so one client (one QUIC connection)
# carries every request.
core tuic-client "$TUIC_CLIENT" "proxies:
  - {name: tuic, type: tuic, server: 127.0.0.1, port: $TUIC, token: bench-token, sni: tuic.bench, ca: $T/cert.pem,
     congestion-controller: '$CONGESTION', max-open-streams: 1000000${TUIC_OPTS:+, $TUIC_OPTS}}
rules:
  - MATCH,tuic"

# ---- throughput ----
download() {  # port: MB/s of one download of the big file through the mixed port
  curl -s -x "socks5h://127.0.0.1:$1" -o /dev/null -w '%{speed_download} %{size_download}\n' "http://127.0.0.1:$WEB/big"
}
row() {  # label port
  local speeds=() out ok=ok
  for _ in $(seq "$REPEAT"); do
    out=$(download "$2")
    [ "$(echo "$out" | awk '{print $2}')" = "$((SIZE_MIB << 20))" ] || ok=SHORT
    speeds+=("$(echo "$out" | awk '{printf "%.1f", $1 / 1e6}')")
  done
  local m
  m=$(printf '%s\n' "${speeds[@]}" | median)
  printf '  %-36s %10s %8s   (%s)\n' "$1" "$m" "$ok" "${speeds[*]}" >&2
  echo "$m"
}
echo
echo "Throughput: $SIZE_MIB MiB from nginx through client core -> server core, median of $REPEAT (uptime: $(uptime | sed 's/.*load/load/'))"
printf '  %-36s %10s %8s\n' "pair" "MB/s" "checked"
SS_MB=$(row "shadowsocks aes-128-gcm" "$SS_CLIENT")
TUIC_MB=$(row "tuic${CONGESTION:+ ($CONGESTION)}" "$TUIC_CLIENT")
awk -v t="$TUIC_MB" -v s="$SS_MB" 'BEGIN {if (s > 0) printf "  tuic / shadowsocks: %.2f (target >= 0.5)\n", t / s}'

# ---- new proxied connections per second over one QUIC connection ----
echo
echo "Connection rate: $CLIENTS clients, ${SECONDS_RATE} s, a 4 KiB GET per connection (uptime: $(uptime | sed 's/.*load/load/'))"
printf '  %-36s %10s %10s %10s %8s\n' "pair" "conn/s" "p99 ms" "failed" "checked"
rate() {  # label port
  local out r
  out=$("$LOAD" rate --via socks5 --proxy "127.0.0.1:$2" --target "127.0.0.1:$WEB" --path /small \
    --size "$SMALL_SIZE" --digest "$SMALL_DIGEST" --clients "$CLIENTS" --seconds "$SECONDS_RATE")
  r=($out)
  printf '  %-36s %10s %10s %10s %8s\n' "$1" "${r[3]}" "${r[5]}" "${r[2]}" "${r[0]}"
}
rate "shadowsocks aes-128-gcm" "$SS_CLIENT"
rate "tuic, one QUIC connection (target >= 2000)" "$TUIC_CLIENT"
