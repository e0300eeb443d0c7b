#!/usr/bin/env bash
# One listening session for the reader tests, run inside a D-Bus session of its own
# (dbus-run-session): a virtual X display, and Orca with fresh preferences writing what it does
# and says to <folder>/orca.txt. Writes <folder>/env (DISPLAY and the session bus) once both run;
# ends both once <folder>/stop appears or Orca has ended.
# Usage: dbus-run-session -- reader_session.sh <folder>
set -u
dir="$1"
mkdir -p "$dir/prefs"
# The server picks a free display number itself: sessions started side by side never race for one.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -ac 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 600); do [ -s "$dir/display" ] && break; sleep 0.1; done
[ -s "$dir/display" ] || { echo "no display" >&2; kill "$xvfb"; exit 1; }
export DISPLAY=":$(head -n 1 "$dir/display")"
# Orca's debug lines go through a terminal, which passes on each line as it is written; a file
# would hold the last lines back until more come.
script -qfc "orca -u '$dir/prefs' --debug-file=/dev/tty" "$dir/orca.txt" </dev/null >/dev/null 2>&1 &
orca=$!
printf 'DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" > "$dir/env.part"
mv "$dir/env.part" "$dir/env"
while [ ! -e "$dir/stop" ] && kill -0 "$orca" 2>/dev/null; do sleep 0.2; done
kill "$orca" 2>/dev/null
for _ in $(seq 100); do kill -0 "$orca" 2>/dev/null || break; sleep 0.1; done
kill -9 "$orca" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait
