#!/usr/bin/env bash
# Screenshots of the server console for the README: starts the console under Xvfb with a
# throwaway data directory, makes a few connections for log lines, opens the data source
# dialog and the connection-string dialog, and writes the PNGs next to this script.
#   docs/screenshots/console.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
source "$here/session.sh"
build_targets qelTikoServer
start_display 800x600

port=$(free_port)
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
