#!/bin/sh
# lego "exec" DNS provider hook: present|cleanup <fqdn> <value>, written to
# pebble-challtestsrv's management API at $CHALLTESTSRV_URL.
set -eu
action=$1 fqdn=$2 value=${3:-}
case "$action" in
  present) curl -fsS -o /dev/null -X POST -d "{\"host\":\"$fqdn\",\"value\":\"$value\"}" "$CHALLTESTSRV_URL/set-txt" ;;
  cleanup) curl -fsS -o /dev/null -X POST -d "{\"host\":\"$fqdn\"}" "$CHALLTESTSRV_URL/clear-txt" ;;
  *) echo "unknown action: $action" >&2; exit 2 ;;
esac
