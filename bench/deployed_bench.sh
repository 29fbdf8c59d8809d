#!/usr/bin/env bash
# The core as people deploy it, beside the independent programs doing the same job, on
# loopback, in one run: curl through a client core's mixed port, over Shadowsocks or VMess, to
# the server inbound of a second core process, to nginx; ss-local -> ss-server and v2ray ->
# v2ray on the same download. Then plain HTTP forwarding (an absolute-URI GET through the
# HTTP port) beside CONNECT on that port, the CPU and rate of short connections beside
# microsocks and tinyproxy (with clients that close once the body is in, then with clients that
# wait for the proxy's close), and resident memory around a burst of parallel connections.
# Run by hand (never by the test command); it installs nothing and says what it is missing.
#
#   bench/deployed_bench.sh [BUILD_DIR]            (default: build)
#
# Settings from the environment: SIZE_MIB (1024) for the download, REPEAT (3) rounds of the
# downloads, every row once per round, interleaved (the median is shown), CLIENTS (16) and
# RATE_SECONDS (5) for the short connections, BURST (2000) parallel connections for the memory
# part, PARTS ("encrypted forward rate memory") the parts to run, KEEP=1 keeps the work folder.
#
# Every download is checked by size and SHA-256 (curl writes it to a file in /dev/shm, hashed
# after the timing); every short connection by size and digest (load_bench). The encrypted
# pairs are measured twice, in two tables: with curl, then with load_bench as the client (it
# checks its digest while reading), since curl's writes cap a download below the fast pairs. The file is read
# once before the first row, so that no row pays for the disk.
#
# Needs: nginx, curl, shadowsocks-libev (ss-local, ss-server), v2ray (4.34), microsocks,
# tinyproxy, and the build's vorla-runner and load_bench (cmake --build BUILD --target
# vorla-runner load_bench).
set -u

BUILD=${1:-build}
SIZE_MIB=${SIZE_MIB:-1024}
REPEAT=${REPEAT:-3}
CLIENTS=${CLIENTS:-16}
SECONDS_RATE=${RATE_SECONDS:-5}
BURST=${BURST:-2000}
PARTS=${PARTS:-encrypted forward rate memory}
part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

RUNNER=$BUILD/vorla-runner
LOAD=$BUILD/load_bench
METHODS="aes-128-gcm aes-256-gcm chacha20-ietf-poly1305"
PASS=bench-secret
UUID=b831381d-6324-4d53-ad4f-8cda48b30811

. "$(dirname "$0")/lib.sh"
need nginx nginx
need curl curl
need openssl openssl
need ss-local shadowsocks-libev
need ss-server shadowsocks-libev
need v2ray v2ray
need microsocks microsocks
need tinyproxy tinyproxy
need_built vorla-runner
need_built load_bench
check_needs || exit 1

want_fds=$((4 * BURST + 256))
[ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ] && ulimit -Hn "$want_fds" 2>/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null

T=$(mktemp -d /tmp/deployed_bench.XXXXXX)
SHM=$(mktemp -d /dev/shm/deployed_bench.XXXXXX)
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  rm -rf "$SHM"
  [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT


load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "deployed_bench: $(date -u '+%F %T') UTC, $(nproc) CPUs, load average $(load)"

# ---- origin ----
chmod 0755 "$T"
mkdir -p "$T/www"
part encrypted || part forward || SIZE_MIB=1
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$T/www/big"
head -c 4096 /dev/urandom >"$T/www/small"
BIG_SIZE=$(stat -c %s "$T/www/big")
BIG_SHA=$(openssl dgst -sha256 -r "$T/www/big" | cut -d' ' -f1)  # and the file is in the page cache
read -r SMALL_SIZE SMALL_DIGEST < <("$LOAD" digest "$T/www/small")
read -r _ BIG_DIGEST < <("$LOAD" digest "$T/www/big")
WEB=$(free_port)
start_origin "$WEB" || exit 1

# ---- the programs ----
core() {  # name mixed-port yaml...: writes the profile, starts the core, prints its session
  local name=$1 port=$2
  shift 2
  mkdir -p "$T/$name"
  {
    echo "mixed-port: $port"
    echo "bind-address: 127.0.0.1"
    echo "log-level: warning"
    echo "mode: rule"
    echo "$GEOX"
    printf '%s\n' "$@"
  } >"$T/$name/config.yaml"
  start "$T/$name.log" "$RUNNER" -d "$T/$name" -f "$T/$name/config.yaml"
}
PORTS=()

# The server core: one Shadowsocks inbound per method and a VMess inbound, out DIRECT.
declare -A SS_IN SS_CLIENT SS_CLIENT_SID SSL_PORT SSL_SID SSS_SID
listeners="listeners:"
for m in $METHODS; do
  SS_IN[$m]=$(free_port)
  PORTS+=("${SS_IN[$m]}")
  listeners+=$'\n'"  - {name: ss-$m, type: shadowsocks, listen: 127.0.0.1, port: ${SS_IN[$m]}, cipher: $m, password: $PASS}"
done
VM_IN=$(free_port)
PORTS+=("$VM_IN")
listeners+=$'\n'"  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: $VM_IN, users: [{username: u, uuid: $UUID, alterId: 0}]}"
SERVER_SID=$(core server "$(free_port)" "$listeners" "rules:" "  - MATCH,DIRECT")
PIDS+=("$SERVER_SID")

# A client core per protocol, each with its own mixed port, so that each row has its processes.
for m in $METHODS; do
  SS_CLIENT[$m]=$(free_port)
  PORTS+=("${SS_CLIENT[$m]}")
  SS_CLIENT_SID[$m]=$(core "client-$m" "${SS_CLIENT[$m]}" \
    "proxies: [{name: ss, type: ss, server: 127.0.0.1, port: ${SS_IN[$m]}, cipher: $m, password: $PASS}]" \
    "rules:" "  - MATCH,ss")
  PIDS+=("${SS_CLIENT_SID[$m]}")
  # The peer pair for the method.
  sss=$(free_port)
  SSL_PORT[$m]=$(free_port)
  PORTS+=("$sss" "${SSL_PORT[$m]}")
  SSS_SID[$m]=$(start "$T/ss-server-$m.log" ss-server -s 127.0.0.1 -p "$sss" -k "$PASS" -m "$m")
  SSL_SID[$m]=$(start "$T/ss-local-$m.log" ss-local -s 127.0.0.1 -p "$sss" -b 127.0.0.1 -l "${SSL_PORT[$m]}" \
    -k "$PASS" -m "$m")
  PIDS+=("${SSS_SID[$m]}" "${SSL_SID[$m]}")
done
VM_CLIENT=$(free_port)
PORTS+=("$VM_CLIENT")
VM_CLIENT_SID=$(core client-vmess "$VM_CLIENT" \
  "proxies: [{name: vm, type: vmess, server: 127.0.0.1, port: $VM_IN, uuid: $UUID, alterId: 0, cipher: aes-128-gcm}]" \
  "rules:" "  - MATCH,vm")
PIDS+=("$VM_CLIENT_SID")

V2S=$(free_port)
V2C=$(free_port)
PORTS+=("$V2S" "$V2C")
cat >"$T/v2ray-server.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"port": $V2S, "listen": "127.0.0.1", "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
cat >"$T/v2ray-client.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"port": $V2C, "listen": "127.0.0.1", "protocol": "socks", "settings": {}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $V2S,
   "users": [{"id": "$UUID", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
EOF
V2S_SID=$(start "$T/v2ray-server.log" v2ray -config "$T/v2ray-server.json")
V2C_SID=$(start "$T/v2ray-client.log" v2ray -config "$T/v2ray-client.json")
PIDS+=("$V2S_SID" "$V2C_SID")

# A direct core for plain HTTP forwarding, CONNECT and the short connections.
DIRECT=$(free_port)
PORTS+=("$DIRECT")
DIRECT_SID=$(core direct "$DIRECT" "rules:" "  - MATCH,DIRECT")
PIDS+=("$DIRECT_SID")
MS=$(free_port)
TP=$(free_port)
PORTS+=("$MS" "$TP")
MS_SID=$(start "$T/microsocks.log" microsocks -i 127.0.0.1 -p "$MS")
cat >"$T/tinyproxy.conf" <<EOF
Port $TP
Listen 127.0.0.1
Timeout 600
MaxClients 4096
LogLevel Critical
EOF
TP_SID=$(start "$T/tinyproxy.log" tinyproxy -d -c "$T/tinyproxy.conf")
PIDS+=("$MS_SID" "$TP_SID")

for p in "${PORTS[@]}"; do wait_port "$p" || exit 1; done
sleep 1

LOST=0
add() { awk -v a="$1" -v b="$2" 'BEGIN {print a + b}'; }

# One checked download: curl ARGS...; prints MB/s, or LOST. With DL=load_bench the download
# is made by load_bench instead (the SOCKS5 address taken from curl's --socks5-hostname): curl
# writing to /dev/shm or to a pipe tops out at 0.6-0.9 GB/s on this loopback, below what the
# fast pairs carry, while load_bench reads 1.5 GB/s directly and checks every byte as it comes.
DL=curl
download() {
  local sum got speed
  if [ "$DL" = load_bench ]; then
    local via=(--via direct --proxy 127.0.0.1:1) out
    [ "${1:-}" = --socks5-hostname ] && via=(--via socks5 --proxy "$2")
    out=$("$LOAD" get "${via[@]}" --target "127.0.0.1:$WEB" --path /big --size "$BIG_SIZE" \
      --digest "$BIG_DIGEST" 2>/dev/null)
    read -r got _ speed <<<"$out"
    if [ "$got" != ok ]; then
      echo LOST
      return
    fi
    printf '%.0f' "$speed"
    return
  fi
  read -r got speed < <(curl -s --fail "$@" -o "$SHM/got" -w '%{size_download} %{speed_download}\n' \
    "http://127.0.0.1:$WEB/big")
  sum=$(openssl dgst -sha256 -r "$SHM/got" | cut -d' ' -f1)
  rm -f "$SHM/got"
  if [ "$sum" != "$BIG_SHA" ] || [ "${got:-0}" != "$BIG_SIZE" ]; then
    echo LOST
    return
  fi
  awk -v s="$speed" 'BEGIN {printf "%.0f", s / 1e6}'
}

# Rows of downloads: "label|curl proxy args|sessions of the client side|sessions of the server
# side". Every round runs each row once, in turn, so that the load of the machine falls on all
# rows alike; the CPU of each side is summed over the rounds.
declare -A SPEEDS CPU_C CPU_S ROW_LOST
run_rows() {
  local rows=("$@") r label args cs ss c0 s0 c1 s1 sp
  for r in "${rows[@]}"; do
    IFS='|' read -r label _ _ _ <<<"$r"
    SPEEDS[$label]=""
    CPU_C[$label]=0
    CPU_S[$label]=0
    ROW_LOST[$label]=0
  done
  for _ in $(seq "$REPEAT"); do
    for r in "${rows[@]}"; do
      IFS='|' read -r label args cs ss <<<"$r"
      c0=$(cpu_sum $cs)
      s0=$(cpu_sum $ss)
      # shellcheck disable=SC2086
      sp=$(download $args)
      c1=$(cpu_sum $cs)
      s1=$(cpu_sum $ss)
      if [ "$sp" = LOST ]; then
        ROW_LOST[$label]=1
        LOST=1
      else
        SPEEDS[$label]+="$sp "
      fi
      CPU_C[$label]=$(awk -v t="${CPU_C[$label]}" -v a="$c0" -v b="$c1" 'BEGIN {print t + b - a}')
      CPU_S[$label]=$(awk -v t="${CPU_S[$label]}" -v a="$s0" -v b="$s1" 'BEGIN {print t + b - a}')
    done
  done
}
cpu_sum() {
  local t=0 s
  for s in "$@"; do t=$(add "$t" "$(cpu_of "$s")"); done
  echo "$t"
}
per_gib() { awk -v c="$1" -v n="$BIG_SIZE" -v r="$REPEAT" 'BEGIN {printf "%.2f", c / (n * r / 1073741824)}'; }
speed_of() { printf '%s\n' ${SPEEDS[$1]} | median; }
row() {  # label
  local l=$1
  printf '  %-36s %8s %10s %10s %10s %8s\n' "$l" "$(speed_of "$l")" "$(per_gib "${CPU_C[$l]}")" \
    "$(per_gib "${CPU_S[$l]}")" "$(per_gib "$(add "${CPU_C[$l]}" "${CPU_S[$l]}")")" \
    "$([ "${ROW_LOST[$l]}" = 0 ] && echo ok || echo LOST)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
head_row() {
  printf '  %-36s %8s %10s %10s %10s %8s\n' "$1" "MB/s" "$2" "$3" "total" "checked"
  printf '  %-36s %8s %10s %10s %10s %8s\n' "" "" "CPU s/GiB" "CPU s/GiB" "CPU s/GiB" ""
}

encrypted_table() {  # the downloader's name for the title
  rows=("direct (no proxy)|||")
  for m in $METHODS; do
    rows+=("core ss $m|--socks5-hostname 127.0.0.1:${SS_CLIENT[$m]}|${SS_CLIENT_SID[$m]}|$SERVER_SID")
    rows+=("ss-libev $m|--socks5-hostname 127.0.0.1:${SSL_PORT[$m]}|${SSL_SID[$m]}|${SSS_SID[$m]}")
  done
  rows+=("core vmess aes-128-gcm|--socks5-hostname 127.0.0.1:$VM_CLIENT|$VM_CLIENT_SID|$SERVER_SID")
  rows+=("v2ray vmess aes-128-gcm|--socks5-hostname 127.0.0.1:$V2C|$V2C_SID|$V2S_SID")
  load0=$(load)
  run_rows "${rows[@]}"
  echo
  echo "Encrypted pairs: $SIZE_MIB MiB from nginx through $1's SOCKS5, median of $REPEAT interleaved rounds (load $load0 -> $(load))"
  head_row "pair (client -> server)" "client" "server"
  for r in "${rows[@]}"; do row "${r%%|*}"; done
  echo "  ratios, ours / peer's:"
  for m in $METHODS; do
    printf '    ss %-24s speed %5sx   CPU/GiB of the pair %5sx   our client %s s/GiB\n' "$m" \
      "$(ratio "$(speed_of "core ss $m")" "$(speed_of "ss-libev $m")")" \
      "$(ratio "$(add "${CPU_C[core ss $m]}" "${CPU_S[core ss $m]}")" "$(add "${CPU_C[ss-libev $m]}" "${CPU_S[ss-libev $m]}")")" \
      "$(per_gib "${CPU_C[core ss $m]}")"
  done
  printf '    vmess %-21s speed %5sx   CPU/GiB of the pair %5sx\n' aes-128-gcm \
    "$(ratio "$(speed_of "core vmess aes-128-gcm")" "$(speed_of "v2ray vmess aes-128-gcm")")" \
    "$(ratio "$(add "${CPU_C[core vmess aes-128-gcm]}" "${CPU_S[core vmess aes-128-gcm]}")" \
      "$(add "${CPU_C[v2ray vmess aes-128-gcm]}" "${CPU_S[v2ray vmess aes-128-gcm]}")")"
}
if part encrypted; then
  DL=curl
  encrypted_table curl
  DL=load_bench
  encrypted_table load_bench
  DL=curl
fi

if part forward; then
  rows=("direct (no proxy)|||"
    "core HTTP port, absolute-URI GET|--proxy http://127.0.0.1:$DIRECT|$DIRECT_SID|"
    "core HTTP port, CONNECT|--proxytunnel --proxy http://127.0.0.1:$DIRECT|$DIRECT_SID|"
    "core mixed port, SOCKS5|--socks5-hostname 127.0.0.1:$DIRECT|$DIRECT_SID|"
    "tinyproxy, absolute-URI GET|--proxy http://127.0.0.1:$TP|$TP_SID|")
  load0=$(load)
  run_rows "${rows[@]}"
  echo
  echo "HTTP forwarding: $SIZE_MIB MiB, median of $REPEAT interleaved rounds (load $load0 -> $(load))"
  head_row "path" "proxy" "-"
  for r in "${rows[@]}"; do row "${r%%|*}"; done
  printf '  forwarding / CONNECT, CPU per GiB: %sx\n' \
    "$(ratio "${CPU_C[core HTTP port, absolute-URI GET]}" "${CPU_C[core HTTP port, CONNECT]}")"
fi

# ---- short connections ----
rate() {  # label via port sid; via direct (no port, no sid) is the ceiling of client and origin
  local label=$1 via=$2 port=${3:-} sid=${4:-} c0=0 c1=0 out cpu=-
  local proxy=()
  [ "$via" = direct ] || proxy=(--proxy "127.0.0.1:$port")
  [ -z "$sid" ] || c0=$(cpu_of "$sid")
  out=$("$LOAD" rate --via "$via" "${proxy[@]}" --target "127.0.0.1:$WEB" --path /small \
    --size "$SMALL_SIZE" --digest "$SMALL_DIGEST" --clients "$CLIENTS" --seconds "$SECONDS_RATE" \
    --close "$CLOSE") || LOST=1
  [ -z "$sid" ] || c1=$(cpu_of "$sid")
  # ok|LOST  done  failed  conn/s  p50 ms  p99 ms
  local r=($out)
  [ -z "$sid" ] || cpu=$(awk -v a="$c0" -v b="$c1" -v n="${r[1]}" 'BEGIN {printf "%.3f", n ? (b - a) * 1000 / n : 0}')
  printf '  %-36s %10s %10s %14s %8s %8s\n' "$label" "${r[3]}" "${r[5]}" "$cpu" "${r[2]}" "${r[0]}"
}
if part rate; then
  # Two client behaviours: closing as soon as the body is in (most HTTP clients), and waiting
  # for the proxy's close. They differ in who keeps the TIME_WAIT of the client's leg: a proxy
  # that has the origin's close in hand before the client has read the body closes first
  # (microsocks copies through 1 KiB, so the close has long arrived when it sends the last
  # bytes; the core reads on after a short read and sends the last bytes with its FIN). When
  # the client closes first, its TIME_WAITs sit on the ephemeral ports that both the client
  # and the proxy connect from, which makes every connect on the machine search longer (the
  # direct row shows it).
  for CLOSE in length server; do
    echo
    case $CLOSE in
    length) echo "Short connections: $CLIENTS clients for ${SECONDS_RATE} s, a 4 KiB GET per connection, the client closing once the body is in (load $(load))" ;;
    server) echo "Short connections, the client waiting for the proxy to close (load $(load))" ;;
    esac
    printf '  %-36s %10s %10s %14s %8s %8s\n' "proxy" "conn/s" "p99 ms" "CPU s/1000" "failed" "checked"
    for round in 1 2; do
      rate "direct, no proxy ($round)" direct
      rate "core mixed port, SOCKS5 ($round)" socks5 "$DIRECT" "$DIRECT_SID"
      rate "microsocks ($round)" socks5 "$MS" "$MS_SID"
      rate "core mixed port, HTTP CONNECT ($round)" http "$DIRECT" "$DIRECT_SID"
      rate "tinyproxy, CONNECT ($round)" http "$TP" "$TP_SID"
    done
  done
fi

# ---- memory around a burst ----
if part memory; then
  MEM=$(free_port)
  MEM_SID=$(core mem "$MEM" "rules:" "  - MATCH,DIRECT")
  PIDS+=("$MEM_SID")
  wait_port "$MEM" || exit 1
  sleep 2
  idle=$(rss_of "$MEM_SID")
  rm -f "$T/hold" "$T/burst.out"
  mkfifo "$T/hold"
  # BURST connections at once, each checked with one GET, held until all are open, then closed.
  "$LOAD" idle --via socks5 --proxy "127.0.0.1:$MEM" --target "127.0.0.1:$WEB" --path /small \
    --size "$SMALL_SIZE" --digest "$SMALL_DIGEST" --count "$BURST" <"$T/hold" >"$T/burst.out" 2>&1 &
  lp=$!
  exec 9>"$T/hold"
  line=""
  for _ in $(seq 1200); do
    line=$(cat "$T/burst.out" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.1
  done
  peak=$(rss_of "$MEM_SID")
  exec 9>&-
  wait "$lp" || LOST=1
  case $line in ready*) ;; *) LOST=1 ;; esac
  sleep 1
  after=$(rss_of "$MEM_SID")
  sleep 9
  later=$(rss_of "$MEM_SID")
  echo
  echo "Memory of a direct core: resident KiB around $BURST parallel connections through the mixed port ($line; load $(load))"
  printf '  %10s %10s %14s %14s %22s\n' "idle" "open" "1 s after" "10 s after" "10 s after - idle"
  printf '  %10s %10s %14s %14s %18s KiB\n' "$idle" "$peak" "$after" "$later" "$((later - idle))"
fi

echo
if [ $LOST = 0 ]; then
  echo "Every download and every connection was checked: nothing lost."
else
  echo "SOMETHING WAS LOST: a download or a connection did not get its whole, correct answer."
fi
echo "load average at the end: $(load)"
exit $LOST
