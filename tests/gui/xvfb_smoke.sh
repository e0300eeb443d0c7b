#!/usr/bin/env bash
# Starts the real program under a virtual X display with an empty HOME (only a fresh update check
# on record, so start-up asks no outside host), waits for its window,
# checks that a second start forwards its arguments and exits 0, that a start from another session
# on the same data folder, a start whose hand-over the first does not confirm (it is stopped) and
# a start that cannot open its settings each say so in a window and exit 1, that a settings file
# that cannot be written is told in the window, closes the window with the title bar's close
# button as a user would, and checks the clean exit and the saved settings. Every wait is bounded
# in minutes (a start costs seconds of processor time, which a busy machine stretches) and ends as
# soon as what it waits for is there, or the program it waits on has ended.
# Usage: xvfb_smoke.sh <program>. Exit 77 (skipped) without xvfb-run or xdotool.
set -uo pipefail
program="$1"
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

home="$(mktemp -d /tmp/nimbex-smoke-XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/run"
# A fresh update check on record: start-up asks no update server.
mkdir -m 0700 "$home/.nimbex-durudovo"
printf '{\n  "last_check": %s\n}' "$(date +%s)" > "$home/.nimbex-durudovo/update_cache.json"
chmod 0600 "$home/.nimbex-durudovo/update_cache.json"
printf '<?xml version="1.0"?><nzb/>' > "$home/a.nzb"

inner="$home/inner.sh"
cat > "$inner" <<'INNER'
set -uo pipefail
program="$1"
log="$HOME/.nimbex-durudovo/logs/nimbex.log"
fail() { echo "FAIL: $*"; [ -f "$log" ] && tail -n 40 "$log"; exit 1; }
bound=240  # seconds, for each wait
# Waits until the log (the second argument, else the first instance's) holds the line; gives up
# early when the process named third has ended.
wait_log() {
  local file="${2:-$log}" p="${3:-}" end=$((SECONDS + bound))
  until grep -q "$1" "$file" 2>/dev/null; do
    [ -n "$p" ] && ! kill -0 "$p" 2>/dev/null && { grep -q "$1" "$file" 2>/dev/null; return; }
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
# Waits until the process has ended; false when it is still running after the bound.
wait_end() {
  local end=$((SECONDS + bound))
  while kill -0 "$1" 2>/dev/null; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.1; done
}

"$program" > "$HOME/first.out" 2>&1 &
pid=$!
wid="$(timeout "$bound" xdotool search --sync --onlyvisible --name '^Nimbex Durudovo v')" || fail "no window appeared"
wid="${wid%%$'\n'*}"
wait_log "GUI launched. Nimbex Durudovo is ready." "$log" "$pid" || fail "not ready"
# From here on it answers later starts.
wait_log "Single instance: answering later starts." "$log" "$pid" || fail "not answering"

timeout "$bound" "$program" "$HOME/a.nzb" "nzblnk:?p=pw1&g=alt.test" > "$HOME/second.out" 2>&1
code=$?
[ "$code" = 0 ] || fail "second start exited $code: $(cat "$HOME/second.out")"
# A link with neither title nor header is refused by its reader: a search would ask outside hosts.
wait_log "NZBLNK: Missing both title and header in: nzblnk:?p=\*\*\*&g=alt.test" "$log" "$pid" || fail "link not read"
grep -q "Received args from secondary instance: \['$HOME/a.nzb', 'nzblnk:" "$log" || fail "arguments not forwarded"

# An NZB whose name carries a password tag, handed over by another start: logged without it.
printf '<?xml version="1.0"?><nzb/>' > "$HOME/b {{ smoke-tag-pw }}.nzb"
timeout "$bound" "$program" "$HOME/b {{ smoke-tag-pw }}.nzb" > "$HOME/third.out" 2>&1 || fail "third start failed"
wait_log "b {{ \*\*\* }}.nzb" "$log" "$pid" || fail "tagged NZB not forwarded"
grep -q "smoke-tag-pw" "$log" && fail "a password tag reached the log"

# A box of start-up ("Nimbex — <title>", unlike the window's "Nimbex Durudovo v..."), or the
# box whose title the second argument names: found, closed with Return on its OK button; then the
# start it belongs to must end with status 1.
close_box() {
  local bid
  bid="$(timeout "$bound" xdotool search --sync --onlyvisible --name "${1:-^Nimbex [^D]}")" || return 1
  bid="${bid%%$'\n'*}"
  xdotool windowfocus --sync "$bid" key Return
}
expect_exit_1() {
  local p=$1 code
  wait_end "$p" || { kill "$p"; return 1; }
  wait "$p"; code=$?
  [ "$code" = 1 ]
}

# Another session (its own runtime folder) on the same data folder: its start says in a window
# that the program already runs there, and ends; the first runs on.
mkdir -m 0700 "$HOME/run2"
XDG_RUNTIME_DIR="$HOME/run2" "$program" "$HOME/a.nzb" > "$HOME/session2.out" 2>&1 &
other=$!
close_box || fail "no window told that the program already runs: $(cat "$HOME/session2.out")"
expect_exit_1 "$other" || fail "the refused start did not end with status 1"
grep -q "Not started: another instance runs on the data folder $HOME/.nimbex-durudovo" "$log" || fail "refusal not logged"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"

# A first instance that does not answer (stopped): a start with an NZB says in a window that it
# was not handed over, ends with status 1 and keeps the NZB, which the first opens once it runs on.
kill -STOP "$pid"
"$program" "$HOME/a.nzb" > "$HOME/stopped.out" 2>&1 &
lost=$!
close_box || { kill -CONT "$pid"; fail "no window told that the hand-over was lost: $(cat "$HOME/stopped.out")"; }
kill -CONT "$pid"
expect_exit_1 "$lost" || fail "the unconfirmed start did not end with status 1"
grep -q "The primary instance did not confirm the 1 arg(s) within 20 s." "$log" || fail "lost hand-over not logged"
wait_log "Opening what a later start kept for this instance: \['$HOME/.nimbex-durudovo/handover/" "$log" "$pid" \
  || fail "the kept NZB was not opened"

# A start that cannot open its settings (a damaged key) says so in a window naming the file, and
# leaves the file as it was.
home2="$HOME/home2"
mkdir -p -m 0700 "$home2/.nimbex-durudovo" "$HOME/run3"
chmod 0700 "$HOME/run3"
cp "$HOME/.nimbex-durudovo/update_cache.json" "$home2/.nimbex-durudovo/"
printf 'not a key' > "$home2/.nimbex-durudovo/.config_key"
HOME="$home2" XDG_RUNTIME_DIR="$HOME/run3" "$program" > "$HOME/broken.out" 2>&1 &
broken=$!
close_box || fail "no window told why the start failed: $(cat "$HOME/broken.out")"
expect_exit_1 "$broken" || fail "the failed start did not end with status 1"
grep -q "Start-up failed: .*($home2/.nimbex-durudovo/.config_key)" "$home2/.nimbex-durudovo/logs/nimbex.log" \
  || fail "the failed start named no file"
[ "$(cat "$home2/.nimbex-durudovo/.config_key")" = "not a key" ] || fail "the damaged key was changed"

# A folder where the settings file belongs: the program runs on the defaults and says in its window
# that no change is kept; the folder stays.
home3="$HOME/home3"
mkdir -p -m 0700 "$home3/.nimbex-durudovo/config.json" "$HOME/run4"
chmod 0700 "$HOME/run4"
cp "$HOME/.nimbex-durudovo/update_cache.json" "$home3/.nimbex-durudovo/"
HOME="$home3" XDG_RUNTIME_DIR="$HOME/run4" "$program" > "$HOME/folder.out" 2>&1 &
folder=$!
close_box '^Settings not kept$' || { kill "$folder"; fail "no window told that the settings are not kept"; }
wait_log "GUI launched. Nimbex Durudovo is ready." "$home3/.nimbex-durudovo/logs/nimbex.log" "$folder" \
  || fail "the start with a settings folder did not get ready"
kill "$folder"
wait_end "$folder" || fail "the start with a settings folder did not end"
wait "$folder" || fail "the start with a settings folder exited $?"
[ -d "$home3/.nimbex-durudovo/config.json" ] || fail "the settings folder was changed"

# The close button is the last 36 px square of the title bar, 6 px from the right edge.
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove --window "$wid" $((WIDTH - 24)) 18 click 1
wait_end "$pid" || { kill "$pid"; fail "the close button did not quit the program"; }
wait "$pid"
code=$?
[ "$code" = 0 ] || fail "program exited $code"
grep -q "Nimbex Durudovo shut down cleanly." "$log" || fail "no clean shutdown line"
[ -s "$HOME/.nimbex-durudovo/config.json" ] || fail "settings not saved"
echo "smoke test passed"
INNER

env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u DISPLAY \
  HOME="$home" XDG_RUNTIME_DIR="$home/run" \
  xvfb-run -a -s "-screen 0 1600x1000x24" bash "$inner" "$program"
