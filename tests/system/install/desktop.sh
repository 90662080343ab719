#!/bin/sh
# Installs everything into a staging root (DESTDIR) and checks the desktop integration: the menu
# and autostart entries name the installed program and pass desktop-file-validate, the icon is in
# the hicolor theme at every size, the manual pages are there and read without a warning, and
# varnhold-reg is on the PATH.
# Arguments: the build folder, the source folder, cmake, the install prefix, the folders of the
# menu entries, the autostart entries, the icon theme, the manual pages and the PATH link.
set -eu
build=$1
source=$2
cmake=$3
prefix=$4
applications=$5
autostart=$6
icons=$7
man=$8
bin=$9
. "$(dirname "$0")/common.sh"

command -v desktop-file-validate >/dev/null ||
    skip "desktop-file-validate is missing (tools/install-deps.sh installs desktop-file-utils)"
command -v python3 >/dev/null || skip "python3 is missing (tools/install-deps.sh installs it)"

work=$(mktemp -d /tmp/varnhold-desktop.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

root=$work/root
DESTDIR=$root "$cmake" --install "$build" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"
[ -x "$root$prefix/varnhold" ] || fail "the program is not at $prefix/varnhold"

for entry in "$root$applications/varnhold.desktop" "$root$autostart/varnhold.desktop"; do
    [ -f "$entry" ] || fail "$entry is missing"
    # Hints and warnings count too: the entries must validate without a word.
    report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
    [ -z "$report" ] || fail "desktop-file-validate: $report"
    for key in Exec TryExec; do
        grep -q -x -F "$key=$prefix/varnhold" "$entry" ||
            fail "$entry: $key is not $prefix/varnhold"
    done
    grep -q -x 'Icon=varnhold' "$entry" || fail "$entry does not name the icon varnhold"
    ! grep -q -E '^(Hidden=true|NoDisplay=true|X-GNOME-Autostart-enabled=false)$' "$entry" ||
        fail "$entry is switched off"
done
grep -q -E '^Categories=.*Network;' "$root$applications/varnhold.desktop" ||
    fail "the menu entry is in no Network category"
note "both entries validate"

for size in 16 22 24 32 48 64 128 256; do
    icon=$root$icons/${size}x$size/apps/varnhold.png
    got=$(python3 "$probe" png-size "$icon") || fail "$icon is missing or no PNG picture"
    [ "$got" = "${size}x$size" ] || fail "$icon is $got"
done
cmp -s "$source/resources/gfx/icon.svg" "$root$icons/scalable/apps/varnhold.svg" ||
    fail "the scalable icon is missing or differs"
note "the icon is in the theme at every size"

# The manual pages, and the rule tool on the PATH: a link to the program folder's.
for page in varnhold.1 varnhold-reg.1; do
    file=$root$man/man1/$page.gz
    [ -f "$file" ] || fail "the manual page $man/man1/$page.gz is missing"
    gzip -d -c "$file" | cmp -s - "$source/docs/$page" ||
        fail "$man/man1/$page.gz differs from docs/$page"
    if command -v groff >/dev/null; then
        report=$(gzip -d -c "$file" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) ||
            fail "groff cannot read $page: $report"
        [ -z "$report" ] || fail "groff warns about $page: $report"
    fi
done
[ "$(readlink "$root$bin/varnhold-reg")" = "$prefix/varnhold-reg" ] ||
    fail "$bin/varnhold-reg is no link to $prefix/varnhold-reg"
version=$("$root$prefix/varnhold-reg" --version) || fail "the installed varnhold-reg --version failed"
case $version in
"varnhold-reg (Varnhold Firewall) "*) ;;
*) fail "varnhold-reg --version printed: $version" ;;
esac
note "the manual pages and the link on the PATH are installed"

# Nothing lands outside the program folder and the desktop places.
find "$root" ! -type d | while read -r file; do
    case ${file#"$root"} in
    "$prefix"/* | "$applications"/* | "$autostart"/* | "$icons"/* | "$man"/man1/varnhold*.1.gz | \
        "$bin"/varnhold-reg) ;;
    *) fail "installed outside the program folder and the desktop places: ${file#"$root"}" ;;
    esac
done
# The links to the package's data folder are the package's own: a plain install has none.
[ ! -e "$root$prefix/registry.db" ] && [ ! -L "$root$prefix/registry.db" ] ||
    fail "a plain install put registry.db into the program folder"
