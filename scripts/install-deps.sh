#!/usr/bin/env bash
# Installs every Debian 12 package the program, its tools and its tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  qt6-base-dev qt6-base-dev-tools libqt6network6 libqt6test6 nlohmann-json3-dev libfmt-dev libssl-dev libasio-dev
  # Qt's own texts (standard buttons, file and input dialogs) in the program's languages
  qt6-translations-l10n
  libcurl4-openssl-dev libssh2-1-dev libsqlite3-dev libexpat1-dev zlib1g-dev libarchive-dev
  # tool programs shipped in resources/bin/linux, and par2 for repair
  7zip par2 openvpn wireguard-go
  # system commands used by the program
  iproute2 xdg-utils policykit-1 ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev python3-aiosmtpd openssl procps
  # the real program under a display (smoke test), and the glyphs of the navigation in screenshots
  xvfb xauth xdotool fonts-noto-color-emoji
  # a German number locale: page texts must not change with LC_NUMERIC
  locales
)
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

if [ "${1:-}" = "--with-test-servers" ]; then
  # A real NZBGet server for the NZBGet client's integration test (its test skips when missing).
  $SUDO apt-get install -y -qq --no-install-recommends nzbget >/dev/null
  # Real FTP and SSH servers for the FTP/SFTP tests; the tests start their own instances on
  # 127.0.0.1 at high ports (tests/support/remote_servers.sh).
  $SUDO apt-get install -y -qq --no-install-recommends vsftpd openssh-server >/dev/null
  # The real screen reader for the reader tests (ctest -L reader): Orca with the accessibility bus
  # and its Python bindings, a session bus of its own per test (dbus-run-session), Xvfb and
  # xdotool (above), `script` (util-linux, a terminal that passes on each debug line at once) and
  # `unshare` (util-linux, a process namespace per session: Orca runs once per user otherwise).
  $SUDO apt-get install -y -qq --no-install-recommends orca at-spi2-core python3-pyatspi dbus dbus-x11 util-linux \
    >/dev/null
  # The news server's post-install step needs a domain in inn.conf before it can finish.
  if ! dpkg -s inn2 >/dev/null 2>&1 || ! dpkg-query -W -f='${Status}' inn2 | grep -q "ok installed"; then
    $SUDO apt-get install -y -qq --no-install-recommends inn2 >/dev/null 2>&1 || true
    if [ -f /etc/news/inn.conf ]; then
      $SUDO sed -i 's/^#\?domain:.*/domain: example.test/' /etc/news/inn.conf
      $SUDO dpkg --configure -a >/dev/null 2>&1 || true
    fi
    dpkg-query -W -f='${Status}' inn2 | grep -q "ok installed" || { echo "inn2 could not be installed" >&2; exit 1; }
  fi
fi
