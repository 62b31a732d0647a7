#!/usr/bin/env bash
# The screenshot of the history window with a search hit, for the README: the server on a
# throwaway data directory, two qelTiko under Xvfb with a data folder ($XDG_DATA_HOME) of their
# own, driven with the keyboard and the mouse only (xdotool). 小明's history is given two older
# days first (written with the sqlite3 tool into the file the client uses, with the client's
# own schema); then the two chat, and 小明 searches his history with 小红. Writes history.png
# next to this script.
#   docs/screenshots/history.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
source "$here/session.sh"
source "$here/windows.sh"
build_targets qelTikoServer qelTiko

port=$(free_port)
mkdir "$work/app"
cp build/bin/qelTiko "$work/app/"
cp -r build/bin/face build/bin/emoticons "$work/app/"
printf '[qelTiko]\nServerHost=127.0.0.1\nServerPort=%s\n[Settings]\nSound=0\n' "$port" \
  >"$work/app/qelTiko.ini"
client=$work/app/qelTiko
export XDG_DATA_HOME=$work/data-home

QEL_DATA_DIR="$work/data" scripts/run-server.sh --port "$port" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do port_free "$port" || break; sleep 0.1; done
port_free "$port" && { echo "the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# Two older days of 10001's history with 10002: peer, outgoing, time (ms), day, text.
history_dir=$XDG_DATA_HOME/qelTiko/history
mkdir -p "$history_dir"
db="$history_dir/3130303031@127.0.0.1-$port.sqlite"
sqlite3 "$db" <sql/history/schema.sql
add_old() {  # days-ago hh:mm outgoing text
  local day ms
  day=$(date -d "$1 days ago" +%F)
  ms=$(($(date -d "$day $2" +%s) * 1000))
  sqlite3 "$db" "INSERT INTO history (peer, outgoing, time, day, text, font)
                 VALUES ('10002', $3, $ms, '$day', '$4', zeroblob(32));"
}
add_old 12 "09:30" 0 "周报写好了吗？"
add_old 12 "09:32" 1 "写好了，下午发你"
add_old 5 "18:05" 0 "明天的会议改到十点"
add_old 5 "18:06" 1 "好的，会议室还是三楼吧"

start_display 1280x800

register_and_login() {  # pid code nickname password
  local login dialog
  login=$(window_of "$1" qelTikoLoginForm)
  click "$login" 60 577  # 注册新帐号
  dialog=$(window_of "$1" qelTikoRegisterForm)
  click "$dialog" 160 76
  type_text "$2"
  xdotool key Tab
  type_text "$3"
  xdotool key Tab
  type_text "$4"
  click "$dialog" 233 249  # 注册
  for _ in $(seq 50); do xdotool search --name '^提示:$' >/dev/null 2>&1 && break; sleep 0.1; done
  xdotool key Return
  sleep 0.5
  click "$login" 120 224  # the password field
  type_text "$4"
  xdotool key Return
  window_of "$1" qelTikoMainForm >/dev/null
}

"$client" >"$work/client-b.log" 2>&1 &
pid_b=$!
pids+=($pid_b)
register_and_login "$pid_b" 10002 "小红" secret2
"$client" >"$work/client-a.log" 2>&1 &
pid_a=$!
pids+=($pid_a)
register_and_login "$pid_a" 10001 "小明" secret1
main_a=$(window_of "$pid_a" qelTikoMainForm)
sleep 1

# 小明 opens 小红 (the second user row): the last days of the history show; he writes.
click "$main_a" 130 154 double
task_a=$(window_of "$pid_a" qelTikoTaskForm)
click "$task_a" 240 380
type_text "会议记录在共享盘"
xdotool key ctrl+Return
sleep 0.5
# The history window: Ctrl+H (or the first item of the "聊天记录" button's menu).
xdotool key ctrl+h
history=$(window_of "$pid_a" qelTikoHistoryForm)
click "$history" 200 20  # the search box
type_text "会议"
xdotool key Return
sleep 1
import -window root "$work/root.png"
x=$(xwininfo -id "$history" | awk '/Absolute upper-left X/ {print $4}')
y=$(xwininfo -id "$history" | awk '/Absolute upper-left Y/ {print $4}')
w=$(xwininfo -id "$history" | awk '/Width:/ {print $2}')
h=$(xwininfo -id "$history" | awk '/Height:/ {print $2}')
convert "$work/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$here/history.png"
echo "wrote docs/screenshots/history.png"
