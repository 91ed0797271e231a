#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program: the desktop window
# when a display is available, otherwise the headless service on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
"$root/scripts/build.sh" >/dev/null
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/desktop/kelpo" "$@"
fi
exec "$root/build/desktop/kelpo" serve --listen 127.0.0.1:8080 "$@"
