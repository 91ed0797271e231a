#!/usr/bin/env bash
# Runs `kelpo serve` inside ROOT as the package's system user on a fresh base
# directory and writes the HTTP status of its /healthz to OUT (000 if none).
# Usage: clean_root_serve.sh ROOT PORT OUT
set -u
root=$1 port=$2 out=$3
chroot --userspec=kelpo:kelpo "$root" env -u DISPLAY KELPO_DESKTOP_BASE_DIR=/var/lib/kelpo \
  /usr/bin/kelpo serve --listen "127.0.0.1:$port" >/dev/null 2>&1 &
pid=$!
status=000
for _ in $(seq 1 100); do
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz") && [ "$status" = 200 ] && break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
printf '%s\n' "$status" >"$out"
