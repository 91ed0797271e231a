# Shared by the shell end-to-end tests (source it): a scratch directory $work
# removed on exit together with the process $pid, `check NAME STATUS` counting
# passes and failures, a free loopback port, and a server started until it
# answers.
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0; passed=0
check() { # check NAME CONDITION-EXIT-CODE
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "ok: $1"; else failures=$((failures + 1)); echo "FAIL: $1"; fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start_answering COMMAND...: starts COMMAND with a listen address
# 127.0.0.1:PORT appended, in the background, until its /healthz answers 200.
# A port found free can be taken before the server binds it: a server that
# exits is started again on a fresh port, three tries in all, each waiting up
# to 60 s (a loaded machine). Sets $port and $pid; returns 1 when none answered.
start_answering() {
  local try
  for try in 1 2 3; do
    port=$(free_port)
    "$@" "127.0.0.1:$port" &
    pid=$!
    for _ in $(seq 1 600); do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz")" = 200 ] && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=
    echo "try $try: no answer on port $port" >&2
  done
  return 1
}
