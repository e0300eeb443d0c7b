#!/usr/bin/env bash
# Starts (or stops) Debian's INN on this machine for integration tests: innd as the news user and a
# standalone nnrpd reader daemon on 127.0.0.1:${NIMBEX_TEST_NNTP_PORT:-11119}, where tests post and read.
set -euo pipefail
PORT="${NIMBEX_TEST_NNTP_PORT:-11119}"
BIN=/usr/lib/news/bin
CONF=/etc/news/inn.conf
SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
as_news() { if [ "$(id -u)" = 0 ]; then runuser -u news -- "$@"; else sudo -u news "$@"; fi; }

stop() {
  $SUDO pkill -u news -x nnrpd 2>/dev/null || true
  if $SUDO test -f /run/news/innd.pid; then
    as_news $BIN/ctlinnd -t 10 throttle "tests done" >/dev/null 2>&1 || true
    as_news $BIN/ctlinnd -t 10 shutdown "tests done" >/dev/null 2>&1 || true
  fi
}

answers() {
  timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT; head -c 3 <&3" 2>/dev/null | grep -q '^20'
}

case "${1:-start}" in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

[ -x $BIN/innd ] || { echo "inn2 is not installed (scripts/install-deps.sh --with-test-servers)" >&2; exit 1; }
if answers; then echo "news server already answers on 127.0.0.1:$PORT"; exit 0; fi

# Articles of a few MB must fit, from readers too; a busy test machine must not throttle the server.
$SUDO sed -i -E 's/^#?domain:.*/domain: example.test/; s/^maxartsize:.*/maxartsize: 20000000/; s/^localmaxartsize:.*/localmaxartsize: 20000000/; s/^nnrpdloadlimit:.*/nnrpdloadlimit: 0/; s/^doinnwatch:.*/doinnwatch: false/' $CONF
$SUDO mkdir -p /run/news && $SUDO chown news:news /run/news

if ! as_news $BIN/ctlinnd -t 5 mode >/dev/null 2>&1; then
  [ -f /var/lib/news/history ] || as_news $BIN/makedbz -i -o >/dev/null 2>&1 || true
  as_news $BIN/rc.news start >/dev/null 2>&1 || true
  for _ in $(seq 1 50); do as_news $BIN/ctlinnd -t 5 mode >/dev/null 2>&1 && break; sleep 0.2; done
fi
as_news $BIN/ctlinnd -t 10 mode >/dev/null || { echo "innd did not start" >&2; exit 1; }
as_news $BIN/ctlinnd -t 10 go "" >/dev/null 2>&1 || true  # lift a throttle left from a busy moment
for g in alt.binaries.test alt.binaries.boneless; do
  grep -q "^$g " /var/lib/news/active 2>/dev/null || as_news $BIN/ctlinnd -t 10 newgroup "$g" y >/dev/null
done

as_news $BIN/nnrpd -D -b 127.0.0.1 -p "$PORT" >/dev/null 2>&1 &
for _ in $(seq 1 100); do answers && { echo "news server ready on 127.0.0.1:$PORT"; exit 0; }; sleep 0.1; done
echo "nnrpd did not answer on 127.0.0.1:$PORT" >&2
exit 1
