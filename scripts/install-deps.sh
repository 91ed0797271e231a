#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent and quiet when everything is present.
# Usage: install-deps.sh [server|build|test|fuzz]
#   server  what `kelpo serve` needs to build and run (no GTK, no WebKit)
#   build   server plus the desktop window (the default program)
#   test    build plus the peers the tests start (the default)
#   fuzz    server plus clang and its sanitizer runtimes (scripts/fuzz.sh)
set -euo pipefail
mode=${1:-test}

server_pkgs=(build-essential cmake ccache pkg-config git libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libmariadb-dev libssh-dev nlohmann-json3-dev libcrypt-dev libc-ares-dev libboost-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev libxml2-dev nodejs npm)
desktop_pkgs=(libwebkit2gtk-4.1-dev libgtk-3-dev fonts-noto-cjk)
test_pkgs=(xvfb xauth mmdebstrap mariadb-server pebble lego openssh-server openssh-client nginx python3-aiosmtpd
  python3-cryptography openssl curl python3 chromium wrk sqlite3 xdotool lintian desktop-file-utils python3-prometheus-client
  stress)

case "$mode" in
  server) pkgs=("${server_pkgs[@]}") ;;
  build) pkgs=("${server_pkgs[@]}" "${desktop_pkgs[@]}") ;;
  fuzz) pkgs=("${server_pkgs[@]}" clang libclang-rt-14-dev) ;;
  test) pkgs=("${server_pkgs[@]}" "${desktop_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [server|build|test|fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come with the machine rather than from Debian packages.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
