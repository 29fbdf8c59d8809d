#!/usr/bin/env bash
# The tray as deployed: time from launch to the menu exported and the mixed port serving (with a
# desktop of its own: Xvfb, a private session bus, a panel's watcher), the same headless, and the
# idle tray's CPU and resident memory over a minute. Run by hand:
#   bench/tray_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
now_ms() { date +%s%3N; }

prepare() {
  local dir=$1 mixed=$2
  mkdir -p "$dir/.core/.profile"
  ln -f "$build/vorla-tiko" "$dir/vorla-tiko" 2>/dev/null || cp "$build/vorla-tiko" "$dir/"
  for f in GeoIP.dat GeoSite.dat Country.mmdb vorla-dashboard; do cp "$build/$f" "$dir/"; done
  printf 'mixed-port: %s\nexternal-controller: 127.0.0.1:%s\nmode: rule\nrules:\n  - MATCH,DIRECT\n' \
    "$mixed" "$(free_port)" > "$dir/.core/.profile/config.yaml"
}

# Headless.
dir=$work/headless; mkdir -p "$dir"; mixed=$(free_port); prepare "$dir" "$mixed"
start=$(now_ms)
(cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" ./vorla-tiko -log-level=debug >/dev/null 2>&1) &
pid=$!
until port_open "$mixed"; do sleep 0.005; done
echo "headless: launch to mixed port serving: $(( $(now_ms) - start )) ms"
kill "$pid"; wait "$pid" 2>/dev/null || true

# With a desktop.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" 2>/dev/null &
until [ -s "$work/display" ] && [ -s "$work/bus" ]; do sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus") QT_QPA_PLATFORM=xcb
/usr/bin/python3 "$root/testing/desktop/standins.py" --watcher "$work/items" --notify "$work/notes" --ready "$work/ready" &
until [ -s "$work/ready" ]; do sleep 0.05; done

dir=$work/tray; mkdir -p "$dir"; mixed=$(free_port); prepare "$dir" "$mixed"
start=$(now_ms)
(cd "$dir" && HOME="$dir/home" exec ./vorla-tiko -log-level=debug >/dev/null 2>&1) &
pid=$!
menu=0; serving=0
while [ "$menu" = 0 ] || [ "$serving" = 0 ]; do
  if [ "$serving" = 0 ] && port_open "$mixed"; then serving=$(( $(now_ms) - start )); fi
  if [ "$menu" = 0 ] && [ -s "$work/items" ]; then
    if /usr/bin/python3 "$root/testing/desktop/dbusmenu.py" layout $(head -1 "$work/items") 2>/dev/null | grep -q '"Quit"'; then
      menu=$(( $(now_ms) - start ))
    fi
  fi
  sleep 0.005
done
echo "tray: launch to menu exported: $menu ms; to mixed port serving: $serving ms"

sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks); sleep 60; t1=$(ticks)
hz=$(getconf CLK_TCK)
awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "tray idle: %.2f%% of one core over 60 s\n", (b - a) / hz / 60 * 100 }'
echo "tray idle: resident $(awk '/VmRSS/ {print $2}' "/proc/$pid/status") KiB"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
