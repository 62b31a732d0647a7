# Sourced by the screenshot scripts (with $here set to their folder, in the repository's root):
# the build of the programs, a throwaway folder $work, removed at exit together with the
# processes listed in pids; an X server without a screen (Xvfb) and a window manager on a free
# display; free TCP ports of 127.0.0.1; the windows of a process by their role.

# build_targets TARGET...: installs what the scripts need and builds the targets.
build_targets() {
  scripts/install-deps.sh "$here/packages.txt"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target "$@"
}

work=$(mktemp -d /tmp/qel-shots.XXXXXX)
chmod 0700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_display WIDTHxHEIGHT [bare]: Xvfb and openbox (with "bare": no window manager, so no
# tray either) on the first free display number; exports DISPLAY and XDG_RUNTIME_DIR.
start_display() {
  local display=""
  for n in $(seq 90 130); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
  Xvfb "$display" -screen 0 "${1}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$display XDG_RUNTIME_DIR=$work
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  [ "${2:-}" = bare ] && return
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 1
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nobody listens on now, of 20000 to 60000.
free_port() {
  for candidate in $(shuf -i 20000-60000 -n 20); do
    if port_free "$candidate"; then echo "$candidate"; return; fi
  done
  echo "no free port" >&2
  exit 1
}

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
