#!/usr/bin/env bash
# Our QUIC engine beside Debian's ngtcp2 example programs (GnuTLS build) on loopback, in one
# run: one-stream bulk throughput and CPU per GiB (our client and server, then gtlsclient and
# gtlsserver on a file of the same size), new 1-RTT handshakes per second against each server,
# and the memory of idle connections on both ends of ours. Run by hand, never by the tests.
#
#   bench/quic_bench.sh [BUILD_DIR]      (default: build; needs its quic_peer_bench target)
#
# Settings from the environment: SIZE_MIB (1024), HS_SECONDS (5), HS_PARALLEL (8), IDLE (500),
# LOSS ("" or e.g. "2 10": also run SIZE_MIB over a lossy loopback in a network namespace with
# each controller on the sending side, and a fixed 1 MiB window that shows what loss recovery
# alone allows; needs unshare and nft; those runs send a datagram at a time, as nftables on
# loopback would drop a segmentation-offload run whole).
set -u
BUILD=${1:-build}
SIZE_MIB=${SIZE_MIB:-1024}
HS_SECONDS=${HS_SECONDS:-5}
HS_PARALLEL=${HS_PARALLEL:-8}
IDLE=${IDLE:-500}
LOSS=${LOSS:-}
B=$BUILD/quic_peer_bench
for p in gtlsserver:ngtcp2-server gtlsclient:ngtcp2-client openssl:openssl; do
  command -v "${p%%:*}" >/dev/null || { echo "missing ${p%%:*} (package ${p##*:})"; exit 1; }
done
[ -x "$B" ] || { echo "missing $B: cmake --build $BUILD --target quic_peer_bench"; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$dir"; }
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=bench.test >/dev/null 2>&1
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user+system ticks
tick=$(getconf CLK_TCK)

# ---- our pair ----
"$B" serve "$dir/cert.pem" "$dir/key.pem" >"$dir/serve.out" 2>&1 &
spid=$!; pids+=("$spid")
for _ in $(seq 50); do grep -q port "$dir/serve.out" && break; sleep 0.1; done
port=$(awk '/port/{print $2}' "$dir/serve.out")
s0=$(cpu "$spid")
out=$( { /usr/bin/time -f "%U %S" "$B" get "$port" "$SIZE_MIB"; } 2>&1 )
s1=$(cpu "$spid")
rate=$(echo "$out" | awk '/mib_per_s/{print $2}')
ccpu=$(echo "$out" | tail -1 | awk '{print $1 + $2}')
scpu=$(echo "($s1 - $s0) / $tick" | bc -l)
printf 'ours    bulk: %s MiB/s, client CPU %.2f s/GiB, server CPU %.2f s/GiB\n' "$rate" \
  "$(echo "$ccpu * 1024 / $SIZE_MIB" | bc -l)" "$(echo "$scpu * 1024 / $SIZE_MIB" | bc -l)"

# ---- the ngtcp2 pair ----
head -c $((SIZE_MIB * 1048576)) /dev/zero >"$dir/big.bin"
nport=$(( 20000 + RANDOM % 20000 ))
gtlsserver -q -d "$dir" 127.0.0.1 "$nport" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
npid=$!; pids+=("$npid")
sleep 0.5
n0=$(cpu "$npid")
start=$(date +%s.%N)
out=$( { /usr/bin/time -f "%U %S" gtlsclient -q --no-http-dump --exit-on-all-streams-close 127.0.0.1 "$nport" \
  https://bench.test/big.bin; } 2>&1 )
end=$(date +%s.%N)
n1=$(cpu "$npid")
ccpu=$(echo "$out" | tail -1 | awk '{print $1 + $2}')
printf 'ngtcp2  bulk: %.1f MiB/s, client CPU %.2f s/GiB, server CPU %.2f s/GiB\n' \
  "$(echo "$SIZE_MIB / ($end - $start)" | bc -l)" "$(echo "$ccpu * 1024 / $SIZE_MIB" | bc -l)" \
  "$(echo "($n1 - $n0) / $tick * 1024 / $SIZE_MIB" | bc -l)"
rm -f "$dir/big.bin"

# ---- handshakes per second, our client against each server ----
echo "ours    server: $("$B" handshakes "$port" bulk "$HS_SECONDS" "$HS_PARALLEL")"
echo "ngtcp2  server: $("$B" handshakes "$nport" h3 "$HS_SECONDS" "$HS_PARALLEL")"

# ---- idle connections ----
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
r0=$(rss "$spid")
"$B" idle "$port" bulk "$IDLE" >"$dir/idle.out" 2>&1 &
ipid=$!; pids+=("$ipid")
for _ in $(seq 600); do grep -q connections "$dir/idle.out" && break; sleep 0.1; done
r1=$(rss "$spid")
# The client holds 32 warm-up connections besides IDLE (its own figure leaves them out).
echo "idle: $(cat "$dir/idle.out"), server_kib_per_conn $(echo "($r1 - $r0) / ($IDLE + 32)" | bc -l | xargs printf '%.1f')"

# ---- lossy path ----
if [ -n "$LOSS" ]; then
  for loss in $LOSS; do
    for cc in cubic new_reno bbr fixed:1024; do
      r=$(QUIC_PEER_PLAIN=1 unshare -rn sh -c "ip link set lo up && nft add table inet l &&
        nft add chain inet l o '{ type filter hook output priority 0 ; }' &&
        nft add rule inet l o meta l4proto udp numgen random mod 100 '<' $loss drop || exit 1
        $B serve $dir/cert.pem $dir/key.pem > $dir/lserve.out 2>&1 & sp=\$!
        for i in \$(seq 100); do grep -q port $dir/lserve.out && break; sleep 0.1; done
        $B get \$(awk '/port/{print \$2}' $dir/lserve.out) $SIZE_MIB $cc; kill \$sp")
      echo "loss $loss% $cc: $r"
    done
  done
fi
