#!/usr/bin/env bash
# The Debian package as CPack makes it from this build tree: its control fields and file list, lintian,
# the AppStream and desktop-entry validators, the polkit action, and the executable extracted from it
# (dpkg-deb -x into a temporary folder, never installed) registering with the development cloud.
#
#   package_deb_check.sh BUILD_DIR DEV_CLOUD_EXECUTABLE VERSION
#
# Exit 77 (skipped) when port 8787, which a dev build talks to, is taken by another program.
set -euo pipefail
build="$1" dev_cloud="$2" version="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
cloud=""
cleanup() {
  if [ -n "$cloud" ]; then kill "$cloud" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/kestrimond-agent_*.deb)"
echo "Package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = kestrimond-agent ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"
changelog_top="$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/kestrimond-agent/changelog.gz \
  | gzip -dc | head -n 1)"
[[ "$changelog_top" == "kestrimond-agent ($version) "* ]] || fail "the changelog's top entry: $changelog_top"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in xdg-utils pkexec polkitd apt libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done

# The file list, exactly.
expected="$(cat <<'LIST'
./usr/bin/kestrimond-agent
./usr/lib/@MULTIARCH@/kestrimond-agent/kestrimond-window.so
./usr/libexec/kestrimond-agent/install-update
./usr/share/applications/com.kestrimond.agent.desktop
./usr/share/doc/kestrimond-agent/changelog.gz
./usr/share/doc/kestrimond-agent/copyright
./usr/share/icons/hicolor/128x128/apps/com.kestrimond.agent.png
./usr/share/icons/hicolor/256x256/apps/com.kestrimond.agent.png
./usr/share/icons/hicolor/32x32/apps/com.kestrimond.agent.png
./usr/share/icons/hicolor/512x512/apps/com.kestrimond.agent.png
./usr/share/icons/hicolor/scalable/apps/com.kestrimond.agent.svg
./usr/share/lintian/overrides/kestrimond-agent
./usr/share/man/man1/kestrimond-agent.1.gz
./usr/share/metainfo/com.kestrimond.agent.metainfo.xml
./usr/share/polkit-1/actions/com.kestrimond.agent.install-update.policy
LIST
)"
expected="${expected//@MULTIARCH@/$(dpkg-architecture -qDEB_HOST_MULTIARCH)}"
actual="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
if [ "$actual" != "$expected" ]; then
  fail "file list differs (expected, then actual):"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi
# Executables 0755, everything else 0644, all owned by root.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $2 != "root/root" {print "owner: " $0}' | grep . >&2 && fail "owners"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 ~ /\/(bin|libexec)\// && $1 != "-rwxr-xr-x" {print}' | grep . >&2 \
  && fail "executable modes"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 !~ /\/(bin|libexec)\// && $1 != "-rw-r--r--" {print}' | grep . >&2 \
  && fail "file modes"

# The validators.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) || fail "lintian"
dpkg-deb -x "$deb" "$work/root"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.kestrimond.agent.metainfo.xml" || fail "appstream"
desktop-file-validate "$work/root/usr/share/applications/com.kestrimond.agent.desktop" || fail "desktop entry"

# Every binary hardened: position-independent, relocations read-only and bound at start, the stack
# protector linked, and no compiler's .comment left. (grep reads all: a pipe that ends early fails.)
for binary in usr/bin/kestrimond-agent "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kestrimond-agent/kestrimond-window.so" \
              usr/libexec/kestrimond-agent/install-update; do
  file="$work/root/$binary"
  readelf -h "$file" | grep >/dev/null 'Type: *DYN' || fail "$binary is not position-independent"
  readelf -lW "$file" | grep >/dev/null GNU_RELRO || fail "$binary has no read-only relocations"
  readelf -dW "$file" | grep >/dev/null 'BIND_NOW' || fail "$binary is not bound at start"
  nm -D "$file" | grep >/dev/null ' U __stack_chk_fail' || fail "$binary has no stack protector"
  readelf -SW "$file" | grep >/dev/null ' \.comment ' && fail "$binary keeps a .comment section"
done

# The polkit action lets an active local session run exactly the packaged helper, nothing more.
policy="$work/root/usr/share/polkit-1/actions/com.kestrimond.agent.install-update.policy"
for line in '<action id="com.kestrimond.agent.install-update">' '<allow_any>no</allow_any>' \
            '<allow_inactive>no</allow_inactive>' '<allow_active>yes</allow_active>' \
            '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/kestrimond-agent/install-update</annotate>'; do
  grep -qF "$line" "$policy" || fail "policy lacks $line"
done
[ "$(grep -c '<action ' "$policy")" = 1 ] || fail "policy has more than one action"
[ -x "$work/root/usr/libexec/kestrimond-agent/install-update" ] || fail "helper not executable"

# Install, remove and purge in a private root (dpkg --root, maintainer scripts run outside a chroot with
# DPKG_ROOT set): removing takes the update helper's staged packages away and keeps the package known for
# a purge; purging leaves nothing of the package behind.
private="$work/private-root"
mkdir -p "$private/var/lib/dpkg/info" "$private/var/lib/dpkg/updates" "$private/var/log"
touch "$private/var/lib/dpkg/status" "$private/var/lib/dpkg/available"
in_private() { # dpkg arguments
  dpkg --root="$private" --force-script-chrootless --force-depends --log="$private/var/log/dpkg.log" "$@" \
    >>"$work/dpkg.log" 2>&1
}
outside_dpkg() { (cd "$private" && find . -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o -print | sort); }
before="$(outside_dpkg)"
if ! in_private --install "$deb"; then
  fail "installing into a private root; dpkg said:"
  cat "$work/dpkg.log" >&2
else
  [ -x "$private/usr/bin/kestrimond-agent" ] || fail "the private install has no executable"
  [ -d "$private/var/lib/kestrimond-agent" ] || fail "the package does not own /var/lib/kestrimond-agent"
  # What the update helper leaves while it works.
  mkdir -p -m 700 "$private/var/lib/kestrimond-agent/updates/update-x"
  touch "$private/var/lib/kestrimond-agent/updates/update-x/package.deb"
  in_private --remove kestrimond-agent || fail "removing from the private root"
  [ ! -e "$private/var/lib/kestrimond-agent/updates" ] || fail "removal left the staged updates"
  status="$(dpkg-query --admindir="$private/var/lib/dpkg" -W -f='${db:Status-Status}' kestrimond-agent 2>&1)"
  [ "$status" = config-files ] || fail "after removal dpkg knows the package as '$status', so it cannot be purged"
  # A helper that was still staging while the package went: purging takes that too.
  mkdir -p -m 700 "$private/var/lib/kestrimond-agent/updates/update-y"
  in_private --purge kestrimond-agent || fail "purging from the private root"
  after="$(outside_dpkg)"
  if [ "$after" != "$before" ]; then
    fail "install, remove and purge left files behind:"
    diff <(echo "$before") <(echo "$after") >&2 || true
  fi
  dpkg-query --admindir="$private/var/lib/dpkg" -W kestrimond-agent >/dev/null 2>&1 \
    && fail "dpkg still knows the package after purging it"
fi

# The extracted executable starts, registers with the development cloud and shows its page when launched a
# second time (the window process finds the installed window module). As root it runs in a network
# namespace of its own: a private loopback (port 8787 free) and private abstract sockets, so that no agent
# already running for the same user takes its single-instance claim.
run_extracted() { # extracted root, work folder; prints nothing, leaves state.json and agent.log
  "$dev_cloud" --port 8787 >"$2/cloud.log" 2>&1 &
  cloud=$!
  KESTRIMOND_LOG=info HOME="$2/home" XDG_CONFIG_HOME="$2/home" \
    "$here/scripts/with-desktop" bash -c '
      "$1/usr/bin/kestrimond-agent" --minimized >"$2/agent.log" 2>&1 &
      agent=$!
      for _ in $(seq 1 600); do
        curl -sf --max-time 2 http://127.0.0.1:8787/_control/state 2>/dev/null | tr -d " \n\t" >"$2/state.json"
        grep -q "\"devices\":\[{" "$2/state.json" && break
        kill -0 "$agent" 2>/dev/null || break
        sleep 0.1
      done
      # A second launch shows the window: its process loads the window module from the installed tree.
      "$1/usr/bin/kestrimond-agent" >"$2/second.log" 2>&1 || true
      for _ in $(seq 1 600); do
        grep -q "The page called get_status first" "$2/agent.log" && break
        kill -0 "$agent" 2>/dev/null || break
        sleep 0.1
      done
      kill "$agent" 2>/dev/null || true
      wait "$agent" 2>/dev/null || true
    ' agent "$1" "$2"
  kill "$cloud" 2>/dev/null || true
  cloud=""
}
mkdir -m 700 "$work/home"
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  export -f run_extracted
  here="$here" dev_cloud="$dev_cloud" cloud="" unshare --net bash -c \
    'ip link set lo up && run_extracted "$1" "$2"' namespace "$work/root" "$work"
elif curl -s -o /dev/null --max-time 2 http://127.0.0.1:8787/; then
  echo "Port 8787 is taken: the extracted executable is not started." >&2
  [ "$failures" -eq 0 ] || exit 1
  exit 77
else
  run_extracted "$work/root" "$work"
fi
if ! grep -q '"devices":\[{' "$work/state.json" 2>/dev/null; then
  fail "the extracted executable did not register; its log:"
  cat "$work/agent.log" >&2 || true
elif ! grep -q "The page called get_status first" "$work/agent.log"; then
  fail "the extracted executable showed no page; its log:"
  cat "$work/agent.log" >&2 || true
fi

[ "$failures" -eq 0 ] || exit 1
echo "The package passed."
