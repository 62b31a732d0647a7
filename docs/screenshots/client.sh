#!/usr/bin/env bash
# Screenshots of the desktop client for the README: starts the server with the README's first
# command (scripts/run-server.sh) on a throwaway data directory, then two qelTiko under Xvfb,
# and drives them with the keyboard and the mouse only (xdotool): both register and log in,
# one writes to the other with a font, a colour and an emoticon. Writes the PNGs next to this
# script.
#   docs/screenshots/client.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
source "$here/session.sh"
source "$here/windows.sh"
build_targets qelTikoServer qelTiko

# Port 9000 unless taken (then another, and a copy of the program with its own qelTiko.ini,
# since the one in build/bin names 9000).
port=9000
port_free $port || port=$(free_port)
client=build/bin/qelTiko
if [ "$port" != 9000 ]; then
  mkdir "$work/app"
  cp build/bin/qelTiko "$work/app/"
  cp -r build/bin/face build/bin/emoticons "$work/app/"
  printf '[qelTiko]\nServerHost=127.0.0.1\nServerPort=%s\n' "$port" >"$work/app/qelTiko.ini"
  client=$work/app/qelTiko
fi

QEL_DATA_DIR="$work/data" scripts/run-server.sh --port "$port" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do port_free "$port" || break; sleep 0.1; done
port_free "$port" && { echo "the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

start_display 1280x800

# Drags window $1 by its title bar so that its left edge moves to $2.
drag_to() {
  local x y
  x=$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
  xdotool mousemove "$((x + 60))" "$((y - 8))" mousedown 1
  sleep 0.2
  # In steps: the window manager follows motion, not a jump.
  for step in $(seq 1 10); do
    xdotool mousemove "$((x + 60 + ($2 - x) * step / 10))" "$((y - 8))"
    sleep 0.05
  done
  xdotool mouseup 1
  sleep 0.5
}
# A window with the window manager's frame (title bar and borders) around it.
shoot() {  # window file
  sleep 0.6
  import -frame -window "$1" "$here/$2"
  echo "wrote docs/screenshots/$2"
}

# register pid code nickname password faces-down [screenshot]: through the login window's
# "注册新帐号" and the registration dialog; picks the face faces-down entries below the first.
register() {
  local login dialog
  login=$(window_of "$1" qelTikoLoginForm)
  click "$login" 60 577  # 注册新帐号
  dialog=$(window_of "$1" qelTikoRegisterForm)
  click "$dialog" 160 76  # the code field
  type_text "$2"
  xdotool key Tab
  type_text "$3"
  xdotool key Tab
  type_text "$4"
  xdotool key Tab
  for _ in $(seq "$5"); do xdotool key Down; sleep 0.1; done
  if [ -n "${6:-}" ]; then shoot "$dialog" "$6"; fi
  click "$dialog" 233 249  # 注册
  for _ in $(seq 50); do xdotool search --name '^提示:$' >/dev/null 2>&1 && break; sleep 0.1; done
  xdotool key Return
  sleep 0.5
}

# login pid password: the code field already holds the registered code.
login() {
  local login
  login=$(window_of "$1" qelTikoLoginForm)
  click "$login" 120 224  # the password field
  type_text "$2"
  xdotool key Return
  window_of "$1" qelTikoMainForm >/dev/null
}

"$client" >"$work/client-a.log" 2>&1 &
pid_a=$!
pids+=($pid_a)
login_a=$(window_of "$pid_a" qelTikoLoginForm)
drag_to "$login_a" 40
shoot "$login_a" login.png
register "$pid_a" 10001 "小明" secret1 2 register.png

# The contact list comes with the login: 小红 registers before 小明 logs in.
"$client" >"$work/client-b.log" 2>&1 &
pid_b=$!
pids+=($pid_b)
window_of "$pid_b" qelTikoLoginForm >/dev/null
register "$pid_b" 10002 "小红" secret2 5
login "$pid_b" secret2
main_b=$(window_of "$pid_b" qelTikoMainForm)
login "$pid_a" secret1
main_a=$(window_of "$pid_a" qelTikoMainForm)
sleep 1
shoot "$main_a" contacts.png

# 小明 opens 小红 (below his own entry and the group caption), sets bold, 14 points and a red,
# and writes.
click "$main_a" 130 193 double
task_a=$(window_of "$pid_a" qelTikoTaskForm)
click "$task_a" 252 308  # 加粗
click "$task_a" 184 308  # the size list
type_text 14
xdotool key Return
click "$task_a" 228 308  # the colour button
xdotool key alt+h ctrl+a
type_text "#c0392b"
xdotool key Return
sleep 0.5
click "$task_a" 240 380  # the input
type_text "你好，小红！晚上一起吃饭吗"
click "$task_a" 15 308  # the emoticon button
picker=$(window_of "$pid_a" qelFormEmoticon)
sleep 0.5
import -window root "$work/picker-root.png"
x=$(xwininfo -id "$picker" | awk '/Absolute upper-left X/ {print $4}')
y=$(xwininfo -id "$picker" | awk '/Absolute upper-left Y/ {print $4}')
# The popup with the tool row of its conversation window below it.
convert "$work/picker-root.png" -crop "408x250+$((x - 1))+$((y - 1))" +repage "$here/picker.png"
echo "wrote docs/screenshots/picker.png"
click "$picker" 95 14  # the fourth emoticon of the first row
type_text " 我请客"
xdotool key ctrl+Return

# 小红 sees the waiting message on 小明's entry, opens it and answers with an emoticon.
sleep 1
click "$main_b" 130 193 double
task_b=$(window_of "$pid_b" qelTikoTaskForm)
sleep 1
type_text "好呀，七点见"
click "$task_b" 15 308
picker=$(window_of "$pid_b" qelFormEmoticon)
click "$picker" 41 14  # the second emoticon of the first row
xdotool key ctrl+Return
shoot "$task_b" conversation.png
