#!/usr/bin/env bash
# Builds the Debian package from a finished build tree with CPack, checks its
# name, its dependencies and its files, unpacks it into a temporary root with
# dpkg -x and starts the unpacked binary with --version.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/out/ostrel_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out" >&2; fail "no $(basename "$deb")"; }

# The dependencies are the runtime libraries the binary links, with versions.
depends="$(dpkg-deb -f "$deb" Depends)"
names="$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')"
for lib in libc6 libstdc++6 libgrpc++1.51 libmozjs-102-0 libhiredis0.14 libmicrohttpd12 libsystemd0 libcurl4; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = ostrel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/ostrel/config.yaml "$work/control/conffiles" || fail "the configuration is not a conffile"

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/ostrel etc/ostrel/config.yaml usr/lib/systemd/system/ostrel.service; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ "$(stat -c %a "$root/etc/ostrel/config.yaml")" = 600 ] || fail "the configuration is readable by others"
cmp -s "$root/etc/ostrel/config.yaml" "$(dirname "$0")/../../config/example.yaml" ||
  fail "the installed configuration is not the example"

unit="$root/usr/lib/systemd/system/ostrel.service"
for line in Type=notify Restart=on-failure KillMode=mixed DynamicUser=yes NoNewPrivileges=yes \
            "LoadCredential=config.yaml:/etc/ostrel/config.yaml" "ExecStart=/usr/bin/ostrel --conf %d/config.yaml"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Unknown keys, malformed values and specifiers are reported (that the
  # binary is not installed on this machine is not our concern here).
  out="$(systemd-analyze verify "$unit" 2>&1 || true)"
  if grep -Ei "unknown key|unknown section|failed to parse|failed to resolve|invalid" <<<"$out"; then
    fail "systemd-analyze: $out"
  fi
fi

got="$("$root/usr/bin/ostrel" --version)"
[ "$got" = "ostrel version v$version" ] || fail "--version printed '$got'"
echo "package_test: ok ($(du -h "$deb" | cut -f1) $(basename "$deb"))"
