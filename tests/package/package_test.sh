#!/usr/bin/env bash
# Builds the Debian package from a finished build tree with CPack, checks its
# name, its dependencies and its files, unpacks it into a temporary root with
# dpkg -x and starts the unpacked binary with --version; checks the package
# with lintian when it is installed (scripts/setup.sh installs it). Then
# installs the build tree with cmake --install into another prefix and checks
# that the manual page is there too.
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
for lib in libc6 libstdc++6 libgrpc++1.51 libmozjs-102-0 libhiredis0.14 libmicrohttpd12 libsystemd0 libcurl4 \
           libprometheus-cpp-core1.0; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = ostrel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/ostrel/config.yaml "$work/control/conffiles" || fail "the configuration is not a conffile"

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/ostrel etc/ostrel/config.yaml usr/lib/systemd/system/ostrel.service \
         usr/share/man/man1/ostrel.1.gz usr/share/doc/ostrel/copyright usr/share/doc/ostrel/changelog.gz; do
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

# The manual page renders without warnings and covers try and the exit statuses.
page="$(MANWIDTH=100 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/ostrel.1.gz" 2>"$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man: $(cat "$work/man.err")"
for text in "ostrel try" "--variables" "EXIT STATUS" "/etc/ostrel/config.yaml"; do
  grep -qF -- "$text" <<<"$page" || fail "the manual page lacks '$text'"
done

if command -v lintian >/dev/null 2>&1; then
  # Errors and warnings fail; the override for the configuration's mode
  # 0600 must be taken (it is listed with --show-overrides as "O:", which
  # --fail-on would count as the warning it overrides, so the tags are read).
  lintian --fail-on none --show-overrides "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian could not check the package"; }
  if grep -E "^(E|W): " "$work/lintian.log" >&2; then fail "lintian found errors or warnings"; fi
  grep -q "^O: ostrel: non-standard-file-perm 0600 != 0644 \[etc/ostrel/config.yaml\]" "$work/lintian.log" ||
    { cat "$work/lintian.log" >&2; fail "lintian did not take the override for the configuration's mode"; }
else
  echo "package_test: lintian is not installed; the package was not checked with it"
fi

# cmake --install puts the same files below another prefix.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in bin/ostrel etc/ostrel/config.yaml share/man/man1/ostrel.1.gz share/doc/ostrel/copyright; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install: missing <prefix>/$f"
done
[ "$(stat -c %a "$work/prefix/etc/ostrel/config.yaml")" = 600 ] || fail "cmake --install: the configuration is readable by others"
echo "package_test: ok ($(du -h "$deb" | cut -f1) $(basename "$deb"))"
