# Sourced by the screenshot scripts that drive the desktop client under the X server of
# session.sh: finding a program's windows by role, clicking inside them and typing.

# The visible window of process $1 in role $2 (the window's object name; waits for it).
window_of() {
  for _ in $(seq 100); do
    for id in $(xdotool search --all --pid "$1" --onlyvisible --classname '.' 2>/dev/null || true); do
      if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "\"$2\""; then
        echo "$id"
        return
      fi
    done
    sleep 0.1
  done
  echo "no window $2 of process $1" >&2
  exit 1
}
# Clicks (button $4, default 1; "double" for a double click) at ($2, $3) inside window $1.
click() {
  local x y
  x=$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
  xdotool mousemove "$((x + $2))" "$((y + $3))"
  sleep 0.2
  if [ "${4:-1}" = double ]; then xdotool click --repeat 2 --delay 80 1; else xdotool click "${4:-1}"; fi
  sleep 0.4
}
type_text() { xdotool type --delay 60 "$1"; sleep 0.2; }
