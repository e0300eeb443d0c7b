#!/usr/bin/env bash
# Starts (or stops) the real FTP and SSH servers of the FTP/SFTP tests on 127.0.0.1: Debian's
# vsftpd twice (plain, and FTPS with a certificate of a test CA made here) and openssh-server's
# sshd with a throwaway host key and password login. A throwaway user with a random password owns
# the fixture files; a second one is for the test that counts its own password attempts in sshd's
# log, which no other test then writes to. Everything the tests need to know lies in $STATE
# (ports, users, passwords, CA, sshd's log); the servers are stopped by the pids started here.
set -euo pipefail
STATE="${NIMBEX_REMOTE_STATE:-/tmp/nimbex-remote-servers}"
FTP_PORT="${NIMBEX_TEST_FTP_PORT:-21121}"
FTPS_PORT="${NIMBEX_TEST_FTPS_PORT:-21990}"
SSH_PORT="${NIMBEX_TEST_SSH_PORT:-22122}"
USER_NAME=nimbexftp
KEY_USER=nimbexkey
SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"

stop() {
  for f in "$STATE"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    # A pid file left by a run before a restart may name someone else's process by now.
    comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
    case "$comm" in vsftpd|sshd|sudo) ;; *) pid="" ;; esac
    if [ -n "$pid" ] && $SUDO kill -0 "$pid" 2>/dev/null; then
      $SUDO kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do $SUDO kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$f"
  done
}

banner() {  # port, expected start of the greeting
  timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c 4 <&3" 2>/dev/null | grep -q "^$2"
}

case "${1:-start}" in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

if ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ] || [ ! -x /usr/sbin/sshd ]; then
  # Installed without starting anything (the image's policy keeps services from starting).
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends vsftpd openssh-server \
    >/dev/null || { echo "vsftpd/openssh-server could not be installed" >&2; exit 1; }
fi

stop
$SUDO mkdir -p "$STATE" /run/sshd /var/run/vsftpd/empty
$SUDO chmod 0755 "$STATE"

# The throwaway users, each with a fresh random password.
for u in "$USER_NAME" "$KEY_USER"; do
  id "$u" >/dev/null 2>&1 || $SUDO useradd -m -s /bin/bash "$u"
done
new_password() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20; }
HOME_DIR=$(getent passwd "$USER_NAME" | cut -d: -f6)
PASSWORD=$(new_password)
echo "$USER_NAME:$PASSWORD" | $SUDO chpasswd
KEY_HOME=$(getent passwd "$KEY_USER" | cut -d: -f6)
KEY_PASSWORD=$(new_password)
echo "$KEY_USER:$KEY_PASSWORD" | $SUDO chpasswd
$SUDO mkdir -p "$KEY_HOME"
$SUDO sh -c "printf 'hello\n' > '$KEY_HOME/hello.txt'"
$SUDO chown -R "$KEY_USER:$KEY_USER" "$KEY_HOME"
umask 077
printf '%s\n' "$USER_NAME" > "$STATE/user"
printf '%s\n' "$PASSWORD" > "$STATE/password"
printf '%s\n' "$HOME_DIR" > "$STATE/home"
printf '%s\n' "$KEY_USER" > "$STATE/key_user"
printf '%s\n' "$KEY_PASSWORD" > "$STATE/key_password"
printf '%s\n' "$KEY_HOME" > "$STATE/key_home"
printf 'ftp=%s\nftps=%s\nssh=%s\n' "$FTP_PORT" "$FTPS_PORT" "$SSH_PORT" > "$STATE/ports"
umask 022

# Fixture files: names with blanks and non-ASCII, a link, an empty file, nine files, 256 MiB, an
# unreadable folder. The big file is made once and kept.
FX="$HOME_DIR/fixtures"
$SUDO mkdir -p "$FX/nine" "$FX/my docs" "$FX/unreadable"
[ -f "$FX/big.bin" ] && [ "$(stat -c %s "$FX/big.bin")" = 268435456 ] ||
  $SUDO dd if=/dev/urandom of="$FX/big.bin" bs=1M count=256 status=none
for i in 1 2 3 4 5 6 7 8 9; do
  [ -f "$FX/nine/part$i.bin" ] || $SUDO dd if=/dev/urandom of="$FX/nine/part$i.bin" bs=64K count=$((i * 5)) status=none
done
# Four names for the big file, for the SFTP benchmark's downloads side by side.
$SUDO mkdir -p "$FX/bench"
for i in 1 2 3 4; do $SUDO ln -f "$FX/big.bin" "$FX/bench/big$i.bin"; done
$SUDO sh -c "printf 'hello blanks\n' > '$FX/my docs/read me.txt'"
UMLAUT_NAME=$(printf 'Gr\303\274\303\237e \303\244\303\266.txt')
$SUDO rm -f "$FX"/Gr*.txt
printf 'gr\303\274\303\237e\n' | $SUDO tee "$FX/$UMLAUT_NAME" >/dev/null
$SUDO sh -c ": > '$FX/empty.bin'"
$SUDO dd if=/dev/urandom of="$FX/small.bin" bs=1K count=300 status=none
$SUDO ln -sfn "$FX/small.bin" "$FX/link.bin"
$SUDO sh -c "printf 'secret\n' > '$FX/unreadable/hidden.txt'"
$SUDO chown -R "$USER_NAME:$USER_NAME" "$HOME_DIR"
$SUDO chown root:root "$FX/unreadable" "$FX/unreadable/hidden.txt"
$SUDO chmod 0700 "$FX/unreadable"

# A test CA and a certificate for 127.0.0.1 / localhost, for FTPS.
if [ ! -f "$STATE/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Nimbex Remote Test CA" \
    -keyout "$STATE/ca.key" -out "$STATE/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$STATE/server.key" -out "$STATE/server.csr" \
    >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$STATE/san.ext"
  openssl x509 -req -in "$STATE/server.csr" -CA "$STATE/ca.pem" -CAkey "$STATE/ca.key" -CAcreateserial \
    -days 3650 -extfile "$STATE/san.ext" -out "$STATE/server.pem" >/dev/null 2>&1
  chmod 0600 "$STATE/server.key" "$STATE/ca.key"
fi

vsftpd_conf() {  # port, first passive port, extra lines
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pasv_enable=YES
pasv_min_port=$2
pasv_max_port=$(($2 + 49))
utf8_filesystem=YES
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
pam_service_name=vsftpd
xferlog_enable=NO
dual_log_enable=NO
vsftpd_log_file=$STATE/vsftpd-$1.log
$3
EOF
}
vsftpd_conf "$FTP_PORT" 21200 "" > "$STATE/vsftpd-plain.conf"
vsftpd_conf "$FTPS_PORT" 21250 "ssl_enable=YES
rsa_cert_file=$STATE/server.pem
rsa_private_key_file=$STATE/server.key
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH" > "$STATE/vsftpd-ftps.conf"

[ -f "$STATE/ssh_host_ed25519_key" ] || ssh-keygen -q -t ed25519 -N "" -f "$STATE/ssh_host_ed25519_key"
cat > "$STATE/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $STATE/ssh_host_ed25519_key
PidFile none
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM yes
PermitRootLogin no
AllowUsers $USER_NAME $KEY_USER
Subsystem sftp internal-sftp
LogLevel VERBOSE
StrictModes no
MaxStartups 50:30:100
EOF
: > "$STATE/sshd.log"

$SUDO /usr/sbin/vsftpd "$STATE/vsftpd-plain.conf" >/dev/null 2>&1 &
echo $! > "$STATE/vsftpd-plain.pid"
$SUDO /usr/sbin/vsftpd "$STATE/vsftpd-ftps.conf" >/dev/null 2>&1 &
echo $! > "$STATE/vsftpd-ftps.pid"
# No inherited output: a test runner waits until every holder of its pipes has closed them.
$SUDO /usr/sbin/sshd -D -f "$STATE/sshd_config" -E "$STATE/sshd.log" </dev/null >/dev/null 2>&1 &
echo $! > "$STATE/sshd.pid"

# A busy machine may take a while to start three daemons: up to a minute.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  if banner "$FTP_PORT" 220 && banner "$FTPS_PORT" 220 && banner "$SSH_PORT" SSH-; then
    echo "FTP on $FTP_PORT, FTPS on $FTPS_PORT, SSH on $SSH_PORT (127.0.0.1)"
    exit 0
  fi
  sleep 0.2
done
echo "the FTP/SSH test servers did not answer" >&2
stop
exit 1
