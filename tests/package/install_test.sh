#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a desktop finds
# there: exactly the program, its desktop entry and its icons, each icon at
# the size its folder claims, and an entry that desktop-file-validate finds
# no fault with, and whose program and icon were installed.
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1
build=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null
usr=$root/usr

expected='bin/varnel-desktop
share/applications/varnel-desktop.desktop
share/icons/hicolor/128x128/apps/varnel-desktop.png
share/icons/hicolor/256x256/apps/varnel-desktop.png
share/icons/hicolor/32x32/apps/varnel-desktop.png
share/icons/hicolor/scalable/apps/varnel-desktop.svg'
installed=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
if [ "$installed" != "$(sed 's|^|usr/|' <<<"$expected" | sort)" ]; then
  fail "installed files differ from the expected ones:"$'\n'"$installed"
fi

[ -x "$usr/bin/varnel-desktop" ] || fail "the program is not executable"

for size in 32 128 256; do
  icon=$usr/share/icons/hicolor/${size}x${size}/apps/varnel-desktop.png
  actual=$(identify -format '%wx%h' "$icon")
  [ "$actual" = "${size}x${size}" ] || fail "$icon is $actual"
done
grep -q '<svg' "$usr/share/icons/hicolor/scalable/apps/varnel-desktop.svg" ||
  fail "the scalable icon is no SVG"

entry=$usr/share/applications/varnel-desktop.desktop
# Hints too: an entry without a main category lands in a catch-all menu.
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejects the entry: $report"
[ -z "$report" ] || fail "desktop-file-validate finds fault with the entry: $report"

value() {
  sed -n "s/^$1=//p" "$entry"
}
[ "$(value Name)" = "Varnel" ] || fail "Name is '$(value Name)'"
[ "$(value Type)" = "Application" ] || fail "Type is '$(value Type)'"
[ "$(value Terminal)" = "false" ] || fail "Terminal is '$(value Terminal)'"
[ -x "$usr/bin/$(value Exec)" ] || fail "Exec '$(value Exec)' names no installed program"
[ -f "$usr/share/icons/hicolor/scalable/apps/$(value Icon).svg" ] ||
  fail "Icon '$(value Icon)' names no installed icon"
# Menus and searches find the program by what it does, not only by its name.
[ -n "$(value Comment)" ] || fail "the entry has no Comment"
[ -n "$(value Keywords)" ] || fail "the entry has no Keywords"
