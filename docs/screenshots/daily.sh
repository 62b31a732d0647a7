#!/usr/bin/env bash
# A working day with the desktop client under Xvfb, with no tray and no window manager, by
# keyboard: 小明 logs in, a colleague's chat comes while its conversation is closed, Ctrl+Q ends
# the client (the server no longer lists 小明), the client starts again on the same
# $XDG_DATA_HOME and logs in, then the server is stopped and started on the same port and the
# client is online again within 30 s without a key pressed. Saves reconnect.png (the notice
# while the server is down), settings.png (the settings dialog) and profile.png (the profile
# dialog, "我的资料"), notice.png (an operator's notice) and kicked.png (the operator's kick) next
# to this script; exits
# non-zero when a step does not happen.
#   docs/screenshots/daily.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
source "$here/session.sh"
build_targets qelTikoServer qelTiko

port=$(free_port)
mkdir -p "$work/app" "$work/xdg"
cp build/bin/qelTiko "$work/app/"
cp -r build/bin/face build/bin/emoticons "$work/app/"
printf '[qelTiko]\nServerHost=127.0.0.1\nServerPort=%s\n' "$port" >"$work/app/qelTiko.ini"
export XDG_DATA_HOME=$work/xdg

build/bin/qelTikoServer --init --data-dir "$work/data" >/dev/null
start_server() {
  build/bin/qelTikoServer --headless --data-dir "$work/data" --port "$port" >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 100); do port_free "$port" || return 0; sleep 0.1; done
  echo "the server did not start" >&2
  exit 1
}
start_server

# Frames as docs/protocol.md lays them out; texts go as GBK.
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
field() { local bytes; bytes=$(printf %s "$1" | iconv -f UTF-8 -t GBK | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g'); le32 "$(printf %s "$1" | iconv -f UTF-8 -t GBK | wc -c)"; printf "%b" "$bytes"; }
# frame TYPE FROM TO CONTENT: one whole frame on standard output.
frame() {
  local body="$work/frame.body"
  { printf "\\x$(printf %02x "$1")"; field "$2"; field "$3"; field "$4"
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00'; le32 32; head -c 32 /dev/zero; } >"$body"
  le32 "$(wc -c <"$body")"
  cat "$body"
}
# talk FRAMES-FILE: sends the frames on a new connection and keeps what comes back for 1 s.
talk() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  cat "$1" >&3
  timeout 1 cat <&3 >"$work/reply.bin" || true
  exec 3<&- 3>&-
}
register() {  # code nickname password
  frame 7 "$1" "" "$(printf '\001UserCode=%s\001UserName=%s\001UserPass=%s\001UserFace=%s\001GroupCode=01' "$1" "$2" "$3" 2.bmp)" >"$work/register.bin"
  talk "$work/register.bin"
}
register 10001 "小明" secret1
register 10002 "小红" secret2
# Whether the server lists 10001 online, as 小红's login reply says.
online_10001() {
  frame 0 10002 secret2 "" >"$work/login.bin"
  talk "$work/login.bin"
  grep -aq $'10001\r' "$work/reply.bin"
}

start_display 1280x800 bare

shoot() {  # window file
  sleep 0.8
  import -window "$1" "$here/$2"
  echo "wrote docs/screenshots/$2"
}
# start_and_log_in: the client, and a login typed into its login window.
start_and_log_in() {
  "$work/app/qelTiko" >>"$work/client.log" 2>&1 &
  client_pid=$!
  pids+=($client_pid)
  local login
  login=$(window_of "$client_pid" qelTikoLoginForm)
  xdotool windowfocus --sync "$login"
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 60 10001
  xdotool key Tab
  xdotool type --delay 60 secret1
  xdotool key Return
  main=$(window_of "$client_pid" qelTikoMainForm)
}

start_and_log_in
online_10001 || { echo "the server does not list 10001 after the login" >&2; exit 1; }
# A chat for the closed conversation.
{ frame 0 10002 secret2 ""; frame 2 "" 10001 "下午三点开会，别忘了带资料"; } >"$work/chat.bin"
talk "$work/chat.bin"
sleep 1

# Ctrl+Q: the process ends and the server no longer lists 10001.
xdotool windowfocus --sync "$main"
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$client_pid" 2>/dev/null; then echo "Ctrl+Q did not end the client" >&2; exit 1; fi
# The server takes the closed connection in its own time.
gone=""
for _ in $(seq 5); do
  if ! online_10001; then gone=yes; break; fi
done
[ -n "$gone" ] || { echo "the server still lists 10001 after Ctrl+Q" >&2; exit 1; }
echo "Ctrl+Q ended the client; the server saw the logout"

start_and_log_in
online_10001 || { echo "the server does not list 10001 after the second login" >&2; exit 1; }
if grep -rqs "下午三点开会" "$XDG_DATA_HOME/qelTiko"; then
  echo "the chat is in the history under \$XDG_DATA_HOME/qelTiko"
else
  echo "no history under \$XDG_DATA_HOME/qelTiko holds the chat" >&2
  exit 1
fi

# The server goes away and comes back on the same port.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
sleep 3
shoot "$main" reconnect.png
start_server
back=""
for _ in $(seq 30); do
  if online_10001; then back=yes; break; fi
  sleep 1
done
[ -n "$back" ] || { echo "the client was not online again within 30 s" >&2; exit 1; }
echo "the client was online again without a key pressed"

# The settings dialog, from the status menu ("系统设置...", the third entry).
xdotool windowfocus --sync "$main"
x=$(xwininfo -id "$main" | awk '/Absolute upper-left X/ {print $4}')
y=$(xwininfo -id "$main" | awk '/Absolute upper-left Y/ {print $4}')
xdotool mousemove "$((x + 76))" "$((y + 28))" click 1
sleep 0.5
xdotool key Down Down Down Return
settings=$(window_of "$client_pid" qelTikoSettingsForm)
shoot "$settings" settings.png

# The profile dialog, the entry after the settings ("我的资料...").
xdotool windowfocus --sync "$settings"
xdotool key Escape
sleep 0.5
xdotool windowfocus --sync "$main"
xdotool mousemove "$((x + 76))" "$((y + 28))" click 1
sleep 0.5
xdotool key Down Down Down Down Return
profile=$(window_of "$client_pid" qelTikoProfileForm)
shoot "$profile" profile.png

# The operator's notice, then the operator's kick: the admin command on the server's folder.
xdotool windowfocus --sync "$profile"
xdotool key Escape
sleep 0.5
build/bin/qelTikoServer admin --data-dir "$work/data" notice "今晚十点停机维护，请提前保存工作"
box=$(window_of "$client_pid" qelNotice)
shoot "$box" notice.png
xdotool windowfocus --sync "$box"
xdotool key Return
sleep 0.5
build/bin/qelTikoServer admin --data-dir "$work/data" kick 10001
box=$(window_of "$client_pid" qelNotice)
shoot "$box" kicked.png
sleep 3
if online_10001; then
  echo "the client logged in again after the operator's kick" >&2
  exit 1
fi
echo "the kick held: the client stayed off"
