#!/usr/bin/env bash
# Starts (or stops) Debian's INN on this machine for integration tests: innd as the news user and a
# standalone nnrpd reader daemon on 127.0.0.1:${NIMBEX_TEST_NNTP_PORT:-11119}, where tests post and read.
#
# The server is shared by everyone on the machine: callers run this under flock /tmp/nimbex-inn.lock.
# What start launches is recorded (pid and start time) in a state file; stop ends only those
# processes, by pid, and waits until they are gone. A server found running that this script did
# not record is left alone. Start waits until a previous server is really gone (its processes
# ended, its ports free, its pid file released) and retries a start that does not come up.
set -euo pipefail
PORT="${NIMBEX_TEST_NNTP_PORT:-11119}"
BIN=/usr/lib/news/bin
CONF=/etc/news/inn.conf
RUN=/run/news
INND_PORT=119
STATE="$RUN/nimbex-tests-$PORT.pids"
SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
as_news() { if [ "$(id -u)" = 0 ]; then runuser -u news -- "$@"; else sudo -u news "$@"; fi; }

# Runs "$@" with nothing open above standard error. The daemons started here must not inherit the
# caller's lock file (flock /tmp/nimbex-inn.lock ...): they would hold the lock for as long as the
# server runs and every other user of the server would wait for it.
without_inherited_fds() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
  done
  "$@"
}

# Start time of a process (clock ticks since boot), or nothing when it does not exist.
start_time() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20 || true; }
# True while pid $1 runs and is still the process that was started at time $2.
same_process() { [ -n "$1" ] && [ -n "$2" ] && [ "$(start_time "$1")" = "$2" ]; }
gone() { ! same_process "$1" "$2"; }
# The children of a process (by parent pid): nnrpd forks one per reader connection.
children() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' || true; }
port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
# Runs "$@" every 0.2 s until it succeeds, for at most $1 seconds.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.2; done
  "$@"
}

answers() {
  timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT; head -c 3 <&3" 2>/dev/null | grep -q '^20'
}
innd_up() { as_news $BIN/ctlinnd -t 5 mode >/dev/null 2>&1; }
pidfile_pid() { $SUDO cat "$1" 2>/dev/null | tr -dc '0-9' || true; }
# A pid file is released when it is gone or names no running process.
pidfile_released() { local p; p=$(pidfile_pid "$1"); [ -z "$p" ] || ! $SUDO kill -0 "$p" 2>/dev/null; }

# State file lines: "<name> <pid> <start time>".
record() { printf '%s %s %s\n' "$1" "$2" "$(start_time "$2")" | as_news tee -a "$STATE" >/dev/null; }
recorded() { as_news cat "$STATE" 2>/dev/null | awk -v n="$1" '$1 == n { print $2, $3 }' | tail -n 1 || true; }

# Ends one recorded process: asked to shut down first (innd), then by signal; every wait bounded.
end_process() {
  local pid="$1" st="$2" how="$3"
  same_process "$pid" "$st" || return 0
  if [ "$how" = innd ]; then
    as_news $BIN/ctlinnd -t 10 shutdown "tests done" >/dev/null 2>&1 || true
    wait_for 30 gone "$pid" "$st" && return 0
  fi
  $SUDO kill -TERM "$pid" 2>/dev/null || true
  wait_for 10 gone "$pid" "$st" && return 0
  $SUDO kill -KILL "$pid" 2>/dev/null || true
  wait_for 5 gone "$pid" "$st" || { echo "process $pid ($how) did not end" >&2; return 1; }
}

stop() {
  local ok=0 pid="" st="" k kst kids
  read -r pid st <<<"$(recorded nnrpd)" || true
  if same_process "$pid" "$st"; then
    # The reader connections it forked are ours too.
    kids=$(children "$pid")
    end_process "$pid" "$st" nnrpd || ok=1
    for k in $kids; do
      kst=$(start_time "$k")
      [ -z "$kst" ] || end_process "$k" "$kst" nnrpd || ok=1
    done
  fi
  pid=""; st=""
  read -r pid st <<<"$(recorded innd)" || true
  end_process "$pid" "$st" innd || ok=1
  [ ! -d $RUN ] || as_news rm -f "$STATE"
  return $ok
}

case "${1:-start}" in
  stop) stop; exit $? ;;
  start) ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

[ -x $BIN/innd ] || { echo "inn2 is not installed (scripts/install-deps.sh --with-test-servers)" >&2; exit 1; }
if answers; then echo "news server already answers on 127.0.0.1:$PORT"; exit 0; fi

# Articles of a few MB must fit, from readers too; a busy test machine must not throttle the server.
$SUDO sed -i -E 's/^#?domain:.*/domain: example.test/; s/^maxartsize:.*/maxartsize: 20000000/; s/^localmaxartsize:.*/localmaxartsize: 20000000/; s/^nnrpdloadlimit:.*/nnrpdloadlimit: 0/; s/^doinnwatch:.*/doinnwatch: false/' $CONF
$SUDO mkdir -p $RUN && $SUDO chown news:news $RUN

# Recorded processes that no longer answer (a stop that did not finish, a crash) are ended first.
pid=""; st=""
if ! innd_up; then
  read -r pid st <<<"$(recorded innd)" || true
  end_process "$pid" "$st" innd || true
fi
pid=""; st=""
read -r pid st <<<"$(recorded nnrpd)" || true
end_process "$pid" "$st" nnrpd || true
as_news rm -f "$STATE"

# One start of innd; sets NEW_INND to the pid of the server it started, if any.
NEW_INND=""
start_innd() {
  local before p
  # A server that is still going down holds its pid file and its port: a start beside it fails.
  wait_for 60 pidfile_released $RUN/innd.pid || { echo "a previous innd does not end" >&2; return 1; }
  wait_for 30 port_free $INND_PORT || { echo "port $INND_PORT stays busy" >&2; return 1; }
  before=$(pidfile_pid $RUN/innd.pid)
  [ -f /var/lib/news/history ] || as_news $BIN/makedbz -i -o >/dev/null 2>&1 || true
  ( without_inherited_fds as_news $BIN/rc.news start ) >/dev/null 2>&1 || true
  wait_for 5 bash -c "[ -s $RUN/innd.pid ]" || true
  p=$(pidfile_pid $RUN/innd.pid)
  if [ -n "$p" ] && [ "$p" != "$before" ]; then NEW_INND="$p"; NEW_INND_ST=$(start_time "$p"); fi
  # A busy machine may take a while to bring innd up.
  wait_for 60 innd_up
}

if ! innd_up; then
  started=""
  for attempt in 1 2 3; do
    NEW_INND=""; NEW_INND_ST=""
    if start_innd; then started=yes; break; fi
    echo "innd did not start (attempt $attempt)" >&2
    # What this attempt started is ended by its pid before the next one.
    end_process "$NEW_INND" "$NEW_INND_ST" innd || true
  done
  [ -n "$started" ] || { echo "innd did not start" >&2; exit 1; }
  [ -z "$NEW_INND" ] || record innd "$NEW_INND"
fi
as_news $BIN/ctlinnd -t 10 go "" >/dev/null 2>&1 || true  # lift a throttle left from a busy moment
for g in alt.binaries.test alt.binaries.boneless; do
  grep -q "^$g " /var/lib/news/active 2>/dev/null || as_news $BIN/ctlinnd -t 10 newgroup "$g" y >/dev/null
done

NNRPD_PID=$RUN/nnrpd-$PORT.pid
for attempt in 1 2 3; do
  wait_for 30 pidfile_released "$NNRPD_PID" || { echo "a previous nnrpd does not end" >&2; exit 1; }
  wait_for 30 port_free "$PORT" || { echo "port $PORT stays busy" >&2; exit 1; }
  as_news rm -f "$NNRPD_PID"
  # -D detaches; the daemon writes its pid file, which is what stop uses.
  ( without_inherited_fds as_news $BIN/nnrpd -D -b 127.0.0.1 -p "$PORT" ) >/dev/null 2>&1 || true
  wait_for 5 bash -c "[ -s '$NNRPD_PID' ]" || true
  p=$(pidfile_pid "$NNRPD_PID")
  [ -n "$p" ] && record nnrpd "$p"
  if wait_for 30 answers; then echo "news server ready on 127.0.0.1:$PORT"; exit 0; fi
  echo "nnrpd did not answer on 127.0.0.1:$PORT (attempt $attempt)" >&2
  read -r pid st <<<"$(recorded nnrpd)" || true
  end_process "${pid:-}" "${st:-}" nnrpd || true
done
echo "nnrpd did not answer on 127.0.0.1:$PORT" >&2
exit 1
