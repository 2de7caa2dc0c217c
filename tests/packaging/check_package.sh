#!/usr/bin/env bash
# Makes the Debian package from a build folder, checks it with lintian, unpacks it into a
# temporary root and checks what an installation holds there, the program answering --version.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/quenvale_0.3.0_amd64.deb"
[[ -f "$deb" ]] || { ls -l "$work/out"; fail "no package named quenvale_0.3.0_amd64.deb"; }

echo "== control"
dpkg-deb --field "$deb" | tee "$work/control"
grep -q '^Package: quenvale$' "$work/control" || fail "package name"
grep -q '^Version: 0.3.0$' "$work/control" || fail "package version"
grep -q '^Architecture: amd64$' "$work/control" || fail "architecture"
# shlibdeps names the libraries the program links, each with its least version.
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libayatana-appindicator3-1 libsecret-1-0; do
  grep -Eq "^Depends:.*\b${library} \(>= [^)]+\)" "$work/control" || fail "Depends lacks $library"
done

echo "== lintian"
lintian --fail-on error --display-level '>=warning' "$deb" 2>&1 | tee "$work/lintian" ||
  fail "lintian reports errors"

echo "== contents"
root="$work/root"
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . -type f | sort)
expected=(
  usr/bin/quenvale-desktop
  usr/share/applications/com.quenvale.desktop.desktop
  usr/share/metainfo/com.quenvale.desktop.metainfo.xml
  usr/share/man/man1/quenvale-desktop.1.gz
  usr/share/doc/quenvale/copyright
  usr/share/doc/quenvale/changelog.gz
  usr/share/icons/hicolor/scalable/apps/com.quenvale.desktop.svg
)
sizes=(16 24 32 48 64 128 256 512)
for size in "${sizes[@]}"; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/com.quenvale.desktop.png"); done
for file in "${expected[@]}"; do [[ -f "$root/$file" ]] || fail "the package lacks /$file"; done
[[ -x "$root/usr/bin/quenvale-desktop" ]] || fail "the program is not executable"

# Each fixed-size icon is a PNG of its folder's size.
for size in "${sizes[@]}"; do
  python3 - "$root/usr/share/icons/hicolor/${size}x${size}/apps/com.quenvale.desktop.png" "$size" <<'PY' ||
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (int(sys.argv[2]),) * 2, f"{width}x{height}"
PY
    fail "icon ${size}x${size}"
done

# The entry as installed: valid, named by the icon that is there, running programs that are there.
entry="$root/usr/share/applications/com.quenvale.desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate on the installed entry"
grep -q '^Icon=com.quenvale.desktop$' "$entry" || fail "the entry's icon"
grep -q '^\[Desktop Action quick-capture\]$' "$entry" || fail "no Quick Capture action"
while read -r program; do
  [[ -x "$root/usr/bin/$program" ]] || fail "the entry runs $program, which the package lacks"
done < <(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
man --warnings -l "$root/usr/share/man/man1/quenvale-desktop.1.gz" >/dev/null 2>"$work/man.log" || true
[[ ! -s "$work/man.log" ]] || { cat "$work/man.log"; fail "the manual page has formatting warnings"; }

echo "== --version from the unpacked root, without a display"
status=0
output="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$root/usr/bin/quenvale-desktop" --version 2>&1)" || status=$?
echo "$output"
[[ $status -eq 0 && "$output" == *0.3.0* ]] || fail "--version answered status $status"
echo "the installed program answers --version"
