#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent and quiet when everything is present. Usage: install-deps.sh [build|test]
set -euo pipefail
mode=${1:-test}

build_pkgs=(build-essential cmake ccache pkg-config git libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libmariadb-dev libssh-dev nlohmann-json3-dev libcrypt-dev libc-ares-dev libcpp-httplib-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev libbenchmark-dev nodejs npm xvfb xauth)
test_pkgs=(mariadb-server pebble lego openssh-server nginx python3-aiosmtpd python3-cryptography
  openssl curl openssh-client python3)

pkgs=("${build_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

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
