#!/usr/bin/env bash
# The core beside independent proxies, on loopback, in one run: download throughput and CPU
# per GiB, the rate of short connections, and resident memory idle and with many idle
# relayed connections. Run by hand (never by the test command); it installs nothing and says
# what it is missing.
#
#   bench/core_bench.sh [BUILD_DIR]            (default: build)
#
# Settings from the environment: SIZE_MIB (1024) for the download, REPEAT (3) downloads per
# row (the median is shown), CLIENTS (16) and RATE_SECONDS (5) for the connection rate, IDLE
# (10000) idle connections, RULES (10000) rules in the memory profile, PARTS ("throughput
# rate memory") the parts to run.
#
# Needs: nginx, v2ray (4.34), danted (dante-server), microsocks, tinyproxy, and the build's
# vorla-runner and load_bench (cmake --build BUILD --target vorla-runner load_bench). Opening
# IDLE connections takes about 2×IDLE descriptors in load_bench and in each proxy: run it as
# root, or with an open-file limit above that.
set -u

BUILD=${1:-build}
SIZE_MIB=${SIZE_MIB:-1024}
REPEAT=${REPEAT:-3}
CLIENTS=${CLIENTS:-16}
SECONDS_RATE=${RATE_SECONDS:-5}
IDLE=${IDLE:-10000}
RULES=${RULES:-10000}
PARTS=${PARTS:-throughput rate memory}
part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

RUNNER=$BUILD/vorla-runner
LOAD=$BUILD/load_bench

# ---- what is needed ----
. "$(dirname "$0")/lib.sh"
need nginx nginx
need v2ray v2ray
need danted dante-server
need microsocks microsocks
need tinyproxy tinyproxy
need_built vorla-runner
need_built load_bench
check_needs || exit 1

# Each relayed connection takes two descriptors in the proxy: raise the limit as far as we may,
# and open no more idle connections than it allows.
want_fds=$((2 * IDLE + 256))
[ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ] && ulimit -Hn "$want_fds" 2>/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null
IDLE_NOTE=""
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  IDLE_WANTED=$IDLE
  IDLE=$((($(ulimit -n) - 256) / 2))
  IDLE_NOTE=" (not $IDLE_WANTED: the open-file limit $(ulimit -n) cannot be raised here)"
fi

T=$(mktemp -d /tmp/core_bench.XXXXXX)
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT


echo "core_bench: $(date -u '+%F %T') UTC, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- origin: nginx with a large and a small file ----
# nginx workers run as another user: they must reach the files.
chmod 0755 "$T"
mkdir -p "$T/www"
part throughput || SIZE_MIB=1
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$T/www/big"
head -c 4096 /dev/urandom >"$T/www/small"
read -r BIG_SIZE BIG_DIGEST < <("$LOAD" digest "$T/www/big")
read -r SMALL_SIZE SMALL_DIGEST < <("$LOAD" digest "$T/www/small")
WEB=$(free_port)
WEB_HOLD=$(free_port)
# Beside it, for the idle connections: one request each, then held open.
start_origin "$WEB" "  server { listen 127.0.0.1:$WEB_HOLD backlog=4096; root $T/www; keepalive_timeout 3600s; keepalive_requests 100; }
" || exit 1
wait_port "$WEB_HOLD" || exit 1
TARGET=127.0.0.1:$WEB

# ---- the proxies ----

core_profile() {  # dir port [extra yaml]
  mkdir -p "$1"
  {
    echo "mixed-port: $2"
    echo "bind-address: 127.0.0.1"
    echo "log-level: warning"
    echo "mode: rule"
    echo "$GEOX"
    [ $# -ge 3 ] && printf '%s\n' "$3"
  } >"$1/config.yaml"
}

MS=$(free_port)
MS_SID=$(start "$T/microsocks.log" microsocks -i 127.0.0.1 -p "$MS")
PIDS+=("$MS_SID")

CORE=$(free_port)
core_profile "$T/core" "$CORE" "rules:
  - MATCH,DIRECT"
CORE_SID=$(start "$T/core.log" "$RUNNER" -d "$T/core" -f "$T/core/config.yaml")
PIDS+=("$CORE_SID")

CHAIN=$(free_port)
core_profile "$T/chain" "$CHAIN" "proxies: [{name: up, type: socks5, server: 127.0.0.1, port: $MS}]
rules:
  - MATCH,up"
CHAIN_SID=$(start "$T/chain.log" "$RUNNER" -d "$T/chain" -f "$T/chain/config.yaml")
PIDS+=("$CHAIN_SID")

V2=$(free_port)
cat >"$T/v2ray.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"port": $V2, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
V2_SID=$(start "$T/v2ray.log" v2ray -config "$T/v2ray.json")
PIDS+=("$V2_SID")

# VMess (AEAD, aes-128-gcm): v2ray's VMess server behind the core's vmess proxy, and the core's
# VMess inbound behind v2ray's vmess client; v2ray to v2ray is the baseline for both.
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
V2VM=$(free_port)
cat >"$T/v2ray-vmess.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"port": $V2VM, "listen": "127.0.0.1", "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
V2VM_SID=$(start "$T/v2ray-vmess.log" v2ray -config "$T/v2ray-vmess.json")
PIDS+=("$V2VM_SID")

CORE_VM=$(free_port)
core_profile "$T/corevm" "$CORE_VM" "proxies:
  - {name: vm, type: vmess, server: 127.0.0.1, port: $V2VM, uuid: $UUID, alterId: 0, cipher: aes-128-gcm}
rules:
  - MATCH,vm"
CORE_VM_SID=$(start "$T/corevm.log" "$RUNNER" -d "$T/corevm" -f "$T/corevm/config.yaml")
PIDS+=("$CORE_VM_SID")

CORE_IN=$(free_port)
core_profile "$T/corein" "$(free_port)" "listeners:
  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: $CORE_IN, users: [{username: u, uuid: $UUID, alterId: 0}]}
rules:
  - MATCH,DIRECT"
CORE_IN_SID=$(start "$T/corein.log" "$RUNNER" -d "$T/corein" -f "$T/corein/config.yaml")
PIDS+=("$CORE_IN_SID")

V2C_V2=$(free_port)
V2C_CORE=$(free_port)
vmess_out() {
  printf '{"tag": "%s", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": %s,' "$1" "$2"
  printf ' "users": [{"id": "%s", "alterId": 0, "security": "aes-128-gcm"}]}]}}' "$UUID"
}
cat >"$T/v2ray-client.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"tag": "to-v2", "port": $V2C_V2, "listen": "127.0.0.1", "protocol": "socks", "settings": {}},
              {"tag": "to-core", "port": $V2C_CORE, "listen": "127.0.0.1", "protocol": "socks", "settings": {}}],
 "outbounds": [$(vmess_out v2 "$V2VM"), $(vmess_out core "$CORE_IN")],
 "routing": {"rules": [{"type": "field", "inboundTag": ["to-core"], "outboundTag": "core"}]}}
EOF
V2C_SID=$(start "$T/v2ray-client.log" v2ray -config "$T/v2ray-client.json")
PIDS+=("$V2C_SID")

DANTE=$(free_port)
cat >"$T/danted.conf" <<EOF
logoutput: /dev/null
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
EOF
DANTE_SID=$(start "$T/danted.log" danted -f "$T/danted.conf")
PIDS+=("$DANTE_SID")

TP=$(free_port)
cat >"$T/tinyproxy.conf" <<EOF
Port $TP
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
EOF
TP_SID=$(start "$T/tinyproxy.log" tinyproxy -d -c "$T/tinyproxy.conf")
PIDS+=("$TP_SID")

for p in "$MS" "$CORE" "$CHAIN" "$V2" "$V2VM" "$CORE_VM" "$CORE_IN" "$V2C_V2" "$V2C_CORE" "$DANTE" "$TP"; do wait_port "$p" || exit 1; done

LOST=0

# ---- throughput ----
# A row: label, via, proxy port (or -), then the sessions whose CPU time counts.
throughput() {
  local label=$1 via=$2 port=$3
  shift 3
  local speeds=() cpu0=0 cpu1=0 s ok=1 out
  for s in "$@"; do cpu0=$(awk -v a="$cpu0" -v b="$(cpu_of "$s")" 'BEGIN {print a + b}'); done
  for _ in $(seq "$REPEAT"); do
    out=$("$LOAD" get --via "$via" ${port:+--proxy 127.0.0.1:$port} --target "$TARGET" --path /big \
      --size "$BIG_SIZE" --digest "$BIG_DIGEST") || ok=0
    speeds+=("$(echo "$out" | awk '{print $3}')")
  done
  for s in "$@"; do cpu1=$(awk -v a="$cpu1" -v b="$(cpu_of "$s")" 'BEGIN {print a + b}'); done
  local gib cpu
  gib=$(awk -v n="$BIG_SIZE" -v r="$REPEAT" 'BEGIN {print n * r / 1073741824}')
  if [ $# -gt 0 ]; then
    cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v g="$gib" 'BEGIN {printf "%.2f", (b - a) / g}')
  else
    cpu="-"
  fi
  [ $ok = 1 ] || LOST=1
  printf '  %-34s %10s %12s %8s\n' "$label" "$(printf '%s\n' "${speeds[@]}" | median)" "$cpu" \
    "$([ $ok = 1 ] && echo ok || echo LOST)"
}

if part throughput; then
echo
echo "Throughput: $((SIZE_MIB)) MiB from nginx, median of $REPEAT (load $(cut -d' ' -f1 /proc/loadavg))"
printf '  %-34s %10s %12s %8s\n' "path" "MB/s" "CPU s/GiB" "checked"
throughput "direct" direct ""
throughput "core mixed port, SOCKS5" socks5 "$CORE" "$CORE_SID"
throughput "core mixed port, HTTP CONNECT" http "$CORE" "$CORE_SID"
throughput "core chained to microsocks" socks5 "$CHAIN" "$CHAIN_SID" "$MS_SID"
throughput "microsocks alone" socks5 "$MS" "$MS_SID"
throughput "v2ray socks -> freedom" socks5 "$V2" "$V2_SID"
throughput "dante-server" socks5 "$DANTE" "$DANTE_SID"
throughput "core -> vmess gcm -> v2ray" socks5 "$CORE_VM" "$CORE_VM_SID" "$V2VM_SID"
throughput "v2ray -> vmess gcm -> core inbound" socks5 "$V2C_CORE" "$V2C_SID" "$CORE_IN_SID"
throughput "v2ray -> vmess gcm -> v2ray" socks5 "$V2C_V2" "$V2C_SID" "$V2VM_SID"
echo "  (CPU: every process of the proxies on the path; the chained and vmess rows count both ends)"
fi

# ---- connection rate ----
# A row: label, via, proxy port (or -), then the sessions whose CPU time counts.
rate() {
  local label=$1 via=$2 port=$3 out proxy=() cpu0=0 cpu1=0 s
  shift 3
  [ "$via" = direct ] || proxy=(--proxy "127.0.0.1:$port")
  for s in "$@"; do cpu0=$(awk -v a="$cpu0" -v b="$(cpu_of "$s")" 'BEGIN {print a + b}'); done
  out=$("$LOAD" rate --via "$via" "${proxy[@]}" --target "$TARGET" --path /small \
    --size "$SMALL_SIZE" --digest "$SMALL_DIGEST" --clients "$CLIENTS" --seconds "$SECONDS_RATE") || LOST=1
  for s in "$@"; do cpu1=$(awk -v a="$cpu1" -v b="$(cpu_of "$s")" 'BEGIN {print a + b}'); done
  # ok|LOST  done  failed  conn/s  p50 ms  p99 ms
  local r=($out) cpu="-"
  [ $# -gt 0 ] && cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v n="${r[1]}" 'BEGIN {printf "%.0f", n ? (b - a) * 1e6 / n : 0}')
  printf '  %-34s %10s %10s %10s %10s %8s\n' "$label" "${r[3]}" "${r[5]}" "$cpu" "${r[2]}" "${r[0]}"
}

if part rate; then
echo
echo "Connection rate: $CLIENTS clients, ${SECONDS_RATE} s each, GET of a 4 KiB file per connection (load $(cut -d' ' -f1 /proc/loadavg))"
printf '  %-34s %10s %10s %10s %10s %8s\n' "proxy" "conn/s" "p99 ms" "CPU us/conn" "failed" "checked"
# The ceiling: the same clients straight to the origin.
rate "direct (no proxy)" direct -
rate "core mixed port, SOCKS5" socks5 "$CORE" "$CORE_SID"
rate "core mixed port, HTTP CONNECT" http "$CORE" "$CORE_SID"
rate "v2ray socks -> freedom" socks5 "$V2" "$V2_SID"
rate "tinyproxy (CONNECT)" http "$TP" "$TP_SID"
rate "microsocks" socks5 "$MS" "$MS_SID"
fi

# ---- memory ----
if part memory; then
# A profile of RULES rules of the usual kinds, none of which matches the loopback targets.
MEM=$(free_port)
mkdir -p "$T/mem"
{
  echo "rules:"
  awk -v n="$RULES" 'BEGIN {
    for (i = 0; i < n - 1; i++) {
      k = i % 5
      if (k == 0) printf "  - DOMAIN-SUFFIX,site%d.example,DIRECT\n", i
      else if (k == 1) printf "  - DOMAIN,host%d.example.net,REJECT\n", i
      else if (k == 2) printf "  - DOMAIN-KEYWORD,kw%dx,DIRECT\n", i
      else if (k == 3) printf "  - IP-CIDR,10.%d.%d.0/24,REJECT,no-resolve\n", int(i / 256) % 256, i % 256
      else printf "  - DST-PORT,%d,DIRECT\n", 20000 + i % 10000
    }
    print "  - MATCH,DIRECT"
  }'
} >"$T/mem/rules.yaml"
core_profile "$T/mem" "$MEM" "$(cat "$T/mem/rules.yaml")"
MEM_SID=$(start "$T/mem.log" "$RUNNER" -d "$T/mem" -f "$T/mem/config.yaml")
PIDS+=("$MEM_SID")
wait_port "$MEM" || exit 1
sleep 2

# Opens IDLE connections through port to nginx, each checked with one request and then left
# open, holds them while the memory of sid is read, and prints "before after bytes-per-connection
# load_bench's-verdict".
idle_memory() {
  local port=$1 sid=$2 before after line
  before=$(rss_of "$sid")
  rm -f "$T/hold" "$T/idle.out"
  mkfifo "$T/hold"
  "$LOAD" idle --via socks5 --proxy "127.0.0.1:$port" --target "127.0.0.1:$WEB_HOLD" --path /small \
    --size "$SMALL_SIZE" --digest "$SMALL_DIGEST" --count "$IDLE" <"$T/hold" >"$T/idle.out" 2>&1 &
  local lp=$!
  exec 9>"$T/hold"
  for _ in $(seq 1200); do
    line=$(cat "$T/idle.out" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.1
  done
  sleep 1
  after=$(rss_of "$sid")
  exec 9>&-
  wait "$lp" || LOST=1
  case $line in ready*) ;; *) LOST=1 ;; esac
  echo "$before $after $(( (after - before) * 1024 / IDLE )) $line"
}

echo
echo "Memory: resident KiB; $IDLE idle connections$IDLE_NOTE through SOCKS5, each checked with one keep-alive GET (load $(cut -d' ' -f1 /proc/loadavg))"
printf '  %-34s %10s %12s %14s %s\n' "proxy" "idle KiB" "with idle" "B/connection" "opened"
idle_memory "$MEM" "$MEM_SID" >"$T/mem.out"
read -r b a per line <"$T/mem.out"
printf '  %-34s %10s %12s %14s %s\n' "core, $RULES-rule profile" "$b" "$a" "$per" "$line"
idle_memory "$V2" "$V2_SID" >"$T/mem.out"
read -r b a per line <"$T/mem.out"
printf '  %-34s %10s %12s %14s %s\n' "v2ray socks -> freedom" "$b" "$a" "$per" "$line"
fi

echo
if [ $LOST = 0 ]; then
  echo "Every download and every connection was checked: nothing lost."
else
  echo "SOMETHING WAS LOST: a download or a connection did not get its whole, correct answer."
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $LOST
