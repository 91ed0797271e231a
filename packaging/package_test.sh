#!/usr/bin/env bash
# Builds both Debian packages with cpack, unpacks them into scratch roots and
# checks them: contents, declared dependencies, the systemd unit (verify and
# exposure score), the unpacked program answering /healthz, and lintian; then
# installs each with apt into a clean Debian 12 root made by mmdebstrap (from
# the Debian mirror) and runs it there.
# Usage: package_test.sh BUILD_DIR [WITH_WINDOW=1] [CLEAN_ROOT=1]   (CLEAN_ROOT=0: no clean root, offline)
set -uo pipefail
build=$1
with_window=${2:-1}
clean_root=${3:-1}
. "$(dirname "$0")/../scripts/check_lib.sh"
gui_libs='lib(gtk|gdk|webkit|javascriptcore|soup)'

# Answers /healthz and reports the package's version from the unpacked executable.
serve_check() { # serve_check NAME ROOT VERSION
  local name=$1 root=$2 version=$3 base status
  base=$work/base-$name
  start_answering env -u KELPO_CONFIG_PATH -u DISPLAY KELPO_DESKTOP_BASE_DIR="$base" "$root/usr/bin/kelpo" serve \
    --listen >"$work/$name.out" 2>"$work/$name.err"
  check "$name: unpacked kelpo serve answers /healthz" $?
  status=$(curl -s "http://127.0.0.1:$port/api/v1/status")
  [ "$(printf '%s' "$status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')" = "$version" ]
  check "$name: status reports the package version $version ($status)" $?
  kill -TERM "$pid"; wait "$pid"; local rc=$?; pid=
  [ "$rc" = 0 ]; check "$name: serve exits 0 after SIGTERM (rc=$rc)" $?
}

# Every ELF file under ROOT whose needed libraries match the GUI set.
gui_linked() {
  find "$1" -type f | while read -r f; do
    if readelf -d "$f" 2>/dev/null | grep -Eq "NEEDED.*$gui_libs"; then echo "${f#"$1"}"; fi
  done
}

unit_checks() { # unit_checks NAME ROOT
  local name=$1 root=$2 unit=$2/lib/systemd/system/kelpo.service out score
  # The unit's dependencies (sysinit.target...) are the host's; its manual and
  # executable must come from the package.
  cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1)
  check "$name: systemd-analyze verify is clean${out:+ ($out)}" $([ -z "$out" ]; echo $?)
  out=$(systemd-analyze security --offline=true --root="$root" "$unit" 2>&1)
  score=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for kelpo.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] && python3 -c "import sys; sys.exit(0 if float('$score') <= 4.0 else 1)"
  check "$name: exposure score ${score:-?} <= 4.0" $?
  [ -n "$score" ] || printf '%s\n' "$out" | tail -20
  grep -q '^User=kelpo$' "$unit" && grep -q '^Environment=KELPO_DESKTOP_BASE_DIR=/var/lib/kelpo$' "$unit" &&
    grep -q '^ExecStart=/usr/bin/kelpo serve$' "$unit" && grep -q '^Restart=on-failure$' "$unit"
  check "$name: unit runs kelpo serve as kelpo on /var/lib/kelpo, restarted on failure" $?
}

control_checks() { # control_checks NAME DEB
  local name=$1 deb=$2 ctl=$work/ctl-$1
  dpkg-deb -e "$deb" "$ctl"
  sh -n "$ctl/postinst" && grep -q 'adduser --system' "$ctl/postinst"
  check "$name: postinst creates the system user" $?
  grep -qx '/etc/default/kelpo' "$ctl/conffiles"; check "$name: /etc/default/kelpo is a conffile" $?
  local out
  out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)
  check "$name: lintian reports no error" $?
  [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/  lintian: /'
}

# --- build ---
out=$work/out
for cfg in CPackConfig.cmake CPackConfig-server.cmake; do
  cpack -G DEB --config "$build/$cfg" -B "$out" >"$work/cpack.log" 2>&1
  rc=$?
  check "cpack --config $cfg" $rc
  [ "$rc" = 0 ] || tail -20 "$work/cpack.log"
done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
main=$out/kelpo_${version}_amd64.deb
server=$out/kelpo-server_${version}_amd64.deb
[ -f "$main" ]; check "kelpo_${version}_amd64.deb built" $?
[ -f "$server" ]; check "kelpo-server_${version}_amd64.deb built" $?
if [ ! -f "$main" ] || [ ! -f "$server" ]; then echo "$passed passed, $failures failed"; exit 1; fi

# --- kelpo: the program with its window ---
root=$work/root-kelpo
dpkg -x "$main" "$root"
depends=$(dpkg-deb -f "$main" Depends)
[[ $depends == *libssl3* && $depends == *libcurl4* && $depends == *adduser* ]]
check "kelpo: dependencies come from the shared libraries ($depends)" $?
[ "$(readlink -f "$root/usr/bin/kelpo")" = "$root/usr/lib/kelpo/kelpo" ]
check "kelpo: /usr/bin/kelpo leads to /usr/lib/kelpo/kelpo" $?
for f in usr/share/man/man1/kelpo.1.gz lib/systemd/system/kelpo.service etc/default/kelpo \
         usr/share/doc/kelpo/copyright usr/share/doc/kelpo/changelog.gz; do
  [ -f "$root/$f" ]; check "kelpo: ships /$f" $?
done
if [ "$with_window" = 1 ]; then
  [[ $depends == *libwebkit2gtk-4.1* ]]; check "kelpo: depends on WebKitGTK for the window" $?
  for f in usr/lib/kelpo/kelpo-window.so usr/share/applications/kelpo.desktop usr/share/icons/hicolor/128x128/apps/kelpo.png; do
    [ -f "$root/$f" ]; check "kelpo: ships /$f" $?
  done
  missing=$(ldd "$root/usr/lib/kelpo/kelpo-window.so" | grep 'not found')
  [ -z "$missing" ]; check "kelpo: the window module's libraries resolve${missing:+ ($missing)}" $?
  [ "$(gui_linked "$root")" = /usr/lib/kelpo/kelpo-window.so ]
  check "kelpo: the window module is the only GUI-linked file" $?
  if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$root/usr/share/applications/kelpo.desktop" 2>&1)
    [ -z "$out" ]; check "kelpo: desktop entry is valid${out:+ ($out)}" $?
  fi
fi
unit_checks kelpo "$root"
serve_check kelpo "$root" "$version"
control_checks kelpo "$main"

# --- kelpo-server: headless only ---
root=$work/root-server
dpkg -x "$server" "$root"
depends=$(dpkg-deb -f "$server" Depends)
[[ $depends == *libssl3* ]] && ! grep -Eq "$gui_libs" <<<"$depends"
check "kelpo-server: dependencies without GUI libraries ($depends)" $?
[ ! -e "$root/usr/lib/kelpo/kelpo-window.so" ] && [ ! -e "$root/usr/share/applications" ]
check "kelpo-server: no window module or desktop entry" $?
gui=$(gui_linked "$root")
[ -z "$gui" ]; check "kelpo-server: no GUI-linked file${gui:+ ($gui)}" $?
for f in usr/bin/kelpo usr/share/man/man1/kelpo.1.gz lib/systemd/system/kelpo.service \
         usr/share/doc/kelpo-server/copyright; do
  [ -e "$root/$f" ]; check "kelpo-server: ships /$f" $?
done
unit_checks kelpo-server "$root"
serve_check kelpo-server "$root" "$version"
control_checks kelpo-server "$server"

# --- each package installed by apt into a clean Debian 12 root ---
# The root has only Debian's essential packages and apt: whatever the program
# needs must come from the package's declared dependencies.
clean_install() { # clean_install NAME DEB
  local name=$1 deb=$2 root=$work/clean-$1 log=$work/clean-$1.log
  mmdebstrap --variant=apt --quiet \
    --customize-hook="copy-in $deb /tmp" \
    --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/$(basename "$deb")" \
    --customize-hook="chroot \"\$1\" kelpo --version > $work/clean-$name.version" \
    --customize-hook="chroot \"\$1\" dpkg-query -W -f '\${Package}\n' > $work/clean-$name.packages" \
    --customize-hook="chroot \"\$1\" stat -c '%U %a' /var/lib/kelpo > $work/clean-$name.base" \
    --customize-hook="$(dirname "$0")/clean_root_serve.sh \"\$1\" $work/clean-$name.healthz" \
    bookworm "$root" >"$log" 2>&1
  local rc=$?
  check "$name: apt installs it into a clean Debian 12 root" $rc
  [ "$rc" = 0 ] || tail -20 "$log"
  grep -q "^kelpo $version" "$work/clean-$name.version" 2>/dev/null
  check "$name: kelpo --version runs there ($(cat "$work/clean-$name.version" 2>/dev/null))" $?
  [ "$(cat "$work/clean-$name.base" 2>/dev/null)" = "kelpo 750" ]
  check "$name: /var/lib/kelpo belongs to the kelpo system user" $?
  [ "$(cat "$work/clean-$name.healthz" 2>/dev/null)" = 200 ]
  check "$name: kelpo serve in the clean root answers /healthz" $?
  rm -rf "$root"
}
if [ "$clean_root" = 1 ]; then
  clean_install kelpo "$main"
  clean_install kelpo-server "$server"
  ! grep -Eq '^lib(gtk-3|webkit2gtk)' "$work/clean-kelpo-server.packages"
  check "kelpo-server: the clean install pulls in no GTK or WebKit" $?
  if [ "$with_window" = 1 ]; then
    grep -q '^libwebkit2gtk-4.1-0$' "$work/clean-kelpo.packages"
    check "kelpo: the clean install pulls in WebKitGTK for the window" $?
  fi
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
