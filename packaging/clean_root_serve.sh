#!/usr/bin/env bash
# Runs `kelpo serve` inside ROOT as the package's system user on a fresh base
# directory and writes the HTTP status of its /healthz to OUT (000 if none).
# Usage: clean_root_serve.sh ROOT OUT
set -u
root=$1 out=$2
. "$(dirname "$0")/../scripts/check_lib.sh"
status=000
if start_answering chroot --userspec=kelpo:kelpo "$root" env -u DISPLAY KELPO_DESKTOP_BASE_DIR=/var/lib/kelpo \
  /usr/bin/kelpo serve --listen >/dev/null 2>&1; then
  status=200
fi
kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=
printf '%s\n' "$status" >"$out"
