#!/usr/bin/env bash
# Screenshots of the server console for the README: starts the console under Xvfb with a
# throwaway data directory, makes a few connections for log lines, opens the data source
# dialog and the connection-string dialog, and writes the PNGs next to this script.
#   docs/screenshots/console.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
scripts/install-deps.sh "$here/packages.txt"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qelTikoServer

work=$(mktemp -d /tmp/qel-shots.XXXXXX)
chmod 0700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number and a free port, each retried when taken.
display=""
for n in $(seq 90 130); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display XDG_RUNTIME_DIR=$work
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || sleep 2
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

port=""
for candidate in $(shuf -i 20000-60000 -n 20); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }
build/bin/qelTikoServer --init --data-dir "$work/data" --port "$port" >/dev/null
build/bin/qelTikoServer --data-dir "$work/data" >"$work/server.log" 2>&1 &
pids+=($!)

window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^即时消息服务器$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the console did not open" >&2; cat "$work/server.log" >&2; exit 1; }

# A few clients come and go, for lines in the connection log; one stays.
for _ in 1 2 3; do
  (exec 3<>"/dev/tcp/127.0.0.1/$port"; sleep 0.3) || true
done
exec 4<>"/dev/tcp/127.0.0.1/$port"
sleep 1

# A window with the window manager's frame (title bar and borders) around it.
shoot() {  # title-pattern file
  import -frame -window "$(xdotool search --name "$1" | head -1)" "$here/$2"
  echo "wrote docs/screenshots/$2"
}

xdotool windowactivate --sync "$window" 2>/dev/null || true
sleep 0.5
shoot '^即时消息服务器$' console.png

xdotool key --window "$window" alt+d
for _ in $(seq 50); do xdotool search --name '^数据源设置$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
shoot '^数据源设置$' datasource.png

xdotool key alt+u
for _ in $(seq 50); do xdotool search --name '^创建连接字符串$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.3
xdotool key alt+t
sleep 1.5
shoot '^创建连接字符串$' connstring.png

xdotool key Escape
sleep 0.3
xdotool key Escape
exec 4>&-
