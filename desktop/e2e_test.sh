#!/usr/bin/env bash
# End-to-end checks of the built program: headless serve mode on a fresh base
# directory, start-up failures with their exact message, and the desktop window
# under Xvfb answering its page's status call in-process.
set -uo pipefail
kelpo=$1
with_window=${2:-1}
. "$(dirname "$0")/../scripts/check_lib.sh"
json_keys() { python3 -c 'import json,sys; print(",".join(sorted(json.load(sys.stdin).keys())))'; }
clean_env() { env -u KELPO_CONFIG_PATH -u DISPLAY "$@"; }

# --- serve on a fresh base directory ---
base=$work/fresh
# env execs the program, so $pid is the program itself (a function would leave a subshell between).
start_answering env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" "$kelpo" serve --listen \
  >"$work/serve.out" 2>"$work/serve.err"
check "healthz answers 200" $?
ready=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/readyz")
[[ $ready == *'"reason":"setup_incomplete"'*' 503' ]]; check "readyz answers 503 setup_incomplete ($ready)" $?
keys=$(curl -s "http://127.0.0.1:$port/api/v1/status" | json_keys)
[ "$keys" = "config_version,service,setup_ready,version" ]; check "status has exactly four keys ($keys)" $?
curl -s "http://127.0.0.1:$port/settings/users" | grep -q '<div id="app">'; check "client-side route serves the embedded index.html" $?
[ "$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "http://127.0.0.1:$port/healthz")" = 404 ]; check "DELETE /healthz is 404" $?
login=$(curl -s -w ' %{http_code}' -H 'Content-Type: application/json' -d '{"identifier":"admin","password":"x"}' "http://127.0.0.1:$port/api/v1/auth/login")
[ "$login" = '{"error":"请先完成初始化配置"} 409' ]; check "sign-in before setup answers 409 ($login)" $?
guarded=$(curl -s -H 'X-Kelpo-Request-ID: guard-1234' -w ' %{http_code}' "http://127.0.0.1:$port/api/v1/domains")
[ "$guarded" = '{"error":"请先完成初始化配置","request_id":"guard-1234"} 409' ]; check "guarded route refused before setup ($guarded)" $?
curl -s -D - -o /dev/null -H 'X-Kelpo-Request-ID: abcdefgh' "http://127.0.0.1:$port/healthz" | grep -qi '^X-Kelpo-Request-ID: abcdefgh'
check "request ID is echoed" $?
slash=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$port/healthz/")
[ "$slash" = "301 http://127.0.0.1:$port/healthz" ]; check "GET /healthz/ redirects to /healthz ($slash)" $?
# The headless server maps no GUI library (the window module is loaded only by the window).
gui=$(grep -Eo '/[^ ]*(libgtk|libgdk|libwebkit|libjavascriptcore|libsoup|kelpo-window)[^ ]*' "/proc/$pid/maps" | sort -u)
[ -z "$gui" ]; check "serve maps no GUI library${gui:+ ($gui)}" $?
# A second process on the same base directory is refused with the directory's name.
second=$(env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" "$kelpo" serve --listen "127.0.0.1:$(free_port)" 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] && [ "$(printf '%s\n' "$second" | wc -l)" = 1 ] && [[ $second == *"$base"* ]]
check "second instance refused: $second" $?
kill -TERM "$pid"
for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null; check "SIGTERM stops serve within 6 s" $?
wait "$pid"; rc=$?; pid=
[ "$rc" = 0 ]; check "serve exits 0 after SIGTERM (rc=$rc)" $?
grep -q '"msg":"HTTP 请求完成"' "$base/Kelpo/logs/kelpo.log"; check "logs/kelpo.log holds request records" $?
[ ! -e "$base/Kelpo/config/kelpo.json" ]; check "no configuration file written on first start" $?

# --- restart after SIGKILL while a task runs ---
# A task in flight and its domain marked issuing when the process is killed:
# the next start closes the task and releases the domain, expiry unchanged.
if command -v sqlite3 >/dev/null; then
  db=$base/Kelpo/data/kelpo.db
  start_serve() {
    start_answering env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" "$kelpo" serve --listen \
      >>"$work/restart.out" 2>&1
  }
  start_serve
  sqlite3 "$db" "INSERT INTO domains (id, name, certificate_type, sans_json, status, expires_at) VALUES ('d-1', 'shop.example.com', 'single', '[]', 'issuing', '2027-01-01 00:00:00');
                 INSERT INTO tasks (id, domain_id, task_type, status, stage, message, started_at) VALUES ('t-1', 'd-1', 'certificate_issue', 'running', 'certificate_issue', '正在申请证书并部署', '2026-01-01 00:00:00');"
  kill -KILL "$pid"; wait "$pid" 2>/dev/null; pid=
  start_serve
  row=$(sqlite3 "$db" "SELECT status || '|' || stage FROM tasks WHERE id = 't-1'; SELECT status || '|' || expires_at FROM domains WHERE id = 'd-1';" | tr '\n' ' ')
  [ "$row" = "failed|service_restart failed|2027-01-01 00:00:00 " ]; check "restart closes the killed task and releases the domain ($row)" $?
  kill -TERM "$pid"; wait "$pid"; pid=
fi

# --- plain HTTP only on loopback ---
# Without TLS files, a network address is refused with one line saying what to do.
pbase=$work/plain
pport=$(free_port)
plain=$(clean_env KELPO_DESKTOP_BASE_DIR="$pbase" timeout 10 "$kelpo" serve --listen "0.0.0.0:$pport" 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] && [ "$(printf '%s\n' "$plain" | wc -l)" = 1 ] && [[ $plain == *"明文 HTTP"*"127.0.0.1"*"SSH 隧道"* ]]
check "plain HTTP on 0.0.0.0 refused (rc=$rc): $plain" $?
! curl -s -o /dev/null "http://127.0.0.1:$pport/healthz"; check "nothing listens after the refusal" $?

# --- proxy mode on a network address: starts (installations rely on it), warns once ---
# A port found free may be taken by a parallel test before the program binds
# it on every address: the program then exits, and a fresh port is tried.
xbase=$work/proxy
for _ in 1 2 3; do
  xport=$(free_port)
  # env itself, not the clean_env function: $! must be the program, not a subshell around it.
  env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$xbase" KELPO_SERVER_HTTPS_MODE=proxy \
    "$kelpo" serve --listen "0.0.0.0:$xport" \
    >"$work/proxy.out" 2>"$work/proxy.err" &
  pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$xport/healthz" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid"; pid=
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$xport/healthz")" = 200 ]
check "proxy mode on 0.0.0.0 without TLS starts" $?
[ "$(grep -c '绕过反向代理直接访问此端口' "$work/proxy.out")" = 1 ]; check "proxy mode on 0.0.0.0 warns once at start" $?
kill -TERM "$pid"; wait "$pid"; pid=

# --- start-up failures: one line on stderr, exit 1, nothing created ---
expect_fail() { # NAME EXPECTED-STDERR-PREFIX ENV... 
  local name=$1 want=$2; shift 2
  local b=$work/$name
  mkdir -p "$b/Kelpo/config"
  [ -n "${CONFIG_TEXT:-}" ] && printf '%s' "$CONFIG_TEXT" >"$b/Kelpo/config/kelpo.json"
  [ -n "${PREPARE:-}" ] && (cd "$b" && eval "$PREPARE")
  local before; before=$(find "$b" | sort)
  clean_env KELPO_DESKTOP_BASE_DIR="$b" "$@" "$kelpo" >"$b.out" 2>"$b.err"
  local rc=$?
  [ "$rc" = 1 ]; check "$name exits 1 (rc=$rc)" $?
  [ "$(wc -l <"$b.err")" = 1 ] && [[ $(cat "$b.err") == "$want"* ]]; check "$name message: $(cat "$b.err")" $?
  [ "$before" = "$(find "$b" | sort)" ]; check "$name creates nothing" $?
}
CONFIG_TEXT='{broken' expect_fail broken-json "启动 Kelpo 桌面核心服务失败： 解析配置文件失败："
CONFIG_TEXT='{"version": 1}' expect_fail invalid-config "启动 Kelpo 桌面核心服务失败： 服务监听端口无效：0"
expect_fail bad-env-port "启动 Kelpo 桌面核心服务失败： 环境变量 KELPO_SERVER_PORT 必须是整数：" KELPO_SERVER_PORT=80a
expect_fail bad-env-bool "启动 Kelpo 桌面核心服务失败： 环境变量 KELPO_WEB_ENABLED 必须是 true 或 false" KELPO_WEB_ENABLED=1
PREPARE='mkdir -p Kelpo/ssl Kelpo/data Kelpo/backups Kelpo/logs && ln -s /etc/hostname Kelpo/logs/kelpo.log' \
  expect_fail symlinked-log "启动 Kelpo 桌面核心服务失败： 初始化日志失败：活动日志路径必须是普通文件，不能使用符号链接"

# --- the window under Xvfb ---
if [ "$with_window" = 1 ] && command -v xvfb-run >/dev/null; then
  wbase=$work/window
  # Leak checking cannot stop a process that runs JavaScriptCore (its tracer
  # crashes there), so the window runs without it in the sanitizer build.
  clean_env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    KELPO_DESKTOP_BASE_DIR="$wbase" KELPO_DESKTOP_SELFTEST="$work/window.txt" \
    KELPO_DESKTOP_SNAPSHOT="${KELPO_E2E_SNAPSHOT:-$work/window.png}" \
    timeout 120 xvfb-run -a -s '-screen 0 1600x1000x24' "$kelpo" >"$work/window.out" 2>"$work/window.err"
  rc=$?
  [ "$rc" = 0 ]; check "window exits 0 after its self-check (rc=$rc)" $?
  [ "$(cat "$work/window.txt" 2>/dev/null)" = kelpo ]; check "window page shows the in-process status answer" $?
  grep -q '"path":"/api/v1/status"' "$wbase/Kelpo/logs/kelpo.log" 2>/dev/null; check "window status call reached the core" $?
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
