#!/bin/sh
# Builds the Debian package, inspects it and installs it on this machine: owners, modes and the
# capability; a member of the group runs the firewall and drops a connection, a user outside it
# can neither start it nor reach its rules or log; an upgrade, a removal and a reinstall keep the
# hive and the log byte for byte; a hive and log left by an installation by hand are taken over.
# Needs root. Everything it made (the package, users, the group) is gone when it ends.
# Arguments: the build folder, the source folder, cmake, cpack, the program folder, the data
# folder and the group.
set -eu
build=$1
source=$2
cmake=$3
cpack=$4
program_dir=$5
data_dir=$6
group=$7
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs the package on this machine"
has_net_admin || skip "CAP_NET_ADMIN is withheld here, so no program can be given it"
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps file getcap useradd userdel groupdel \
    setpriv runuser timeout flock python3 desktop-file-validate sha256sum; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done
# One package test at a time on this machine (other build folders run it too). The lock, on
# dpkg's folder (dpkg's own lock is of another kind), lasts until this script ends.
exec 9</var/lib/dpkg
flock -w 600 9 || fail "another package test held its lock on /var/lib/dpkg for 10 minutes"
state=$(dpkg-query -W -f='${db:Status-Status}' varnhold 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = not-installed ] ||
    skip "the varnhold package is on this machine ($state); the test would replace it"
for path in "$program_dir" "$data_dir" "$data_dir.kept"; do
    [ ! -e "$path" ] || skip "$path exists; the test would replace it"
done
group_made=yes
if getent group "$group" >/dev/null; then group_made=no; fi
# dpkg removes the folders above the program folder with the package when they are left empty.
parent_dir=$(dirname "$program_dir")
parent_existed=no
if [ -d "$parent_dir" ]; then parent_existed=yes; fi

work=$(mktemp -d /tmp/varnhold-package.XXXXXX)
chmod 0755 "$work"
member=vh-member-$$
outsider=vh-outsider-$$
users_made=
program=
cleanup() {
    if [ -n "$program" ]; then
        kill -KILL "$program" 2>/dev/null || true
        wait "$program" 2>/dev/null || true
    fi
    state=$(dpkg-query -W -f='${db:Status-Status}' varnhold 2>/dev/null || true)
    if [ -n "$state" ] && [ "$state" != not-installed ]; then
        run_dpkg --purge varnhold || cat "$work/dpkg.log" >&2
    fi
    for user in $users_made; do userdel "$user" 2>/dev/null || true; done
    if [ "$group_made" = yes ] && getent group "$group" >/dev/null; then
        groupdel "$group" || true
    fi
    rm -rf "$program_dir" "$data_dir" "$data_dir.kept" "$work"
    if [ "$parent_existed" = yes ] && [ ! -d "$parent_dir" ]; then mkdir -m 0755 "$parent_dir"; fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# run_dpkg ARGUMENTS: dpkg, output in $work/dpkg.log, waiting up to 2 minutes while another
# program (apt, say) holds the dpkg lock.
run_dpkg() {
    waited=0
    while ! dpkg "$@" >"$work/dpkg.log" 2>&1; do
        grep -q 'lock' "$work/dpkg.log" && [ "$waited" -lt 120 ] || return 1
        sleep 1
        waited=$((waited + 1))
    done
}

# build_package FOLDER [CPACK OPTIONS]: builds the package in FOLDER and prints its path.
build_package() {
    folder=$work/$1
    shift
    "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$folder" "$@" >"$work/cpack.log" 2>&1 ||
        fail "cpack failed: $(tail -n 30 "$work/cpack.log")"
    set -- "$folder"/varnhold_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single package: $*"
    echo "$1"
}
deb=$(build_package package)
note "built $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = varnhold ] || fail "the package is not named varnhold"
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//')
for needed in libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins libsqlite3-0 libcap2-bin \
    adduser; do
    echo "$depends" | grep -q -x -F "$needed" || fail "the package does not depend on $needed"
done
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no $script"
    sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

dpkg-deb -c "$deb" >"$work/contents"
# listed PATH: "mode owner" of a packaged path, with " -> target" for a link.
listed() {
    awk -v path=".$1" '$6 == path {
        line = $1 " " $2
        if ($7 == "->") line = line " -> " $8
        print line
    }' "$work/contents"
}
expect_listed() {
    got=$(listed "$1")
    [ "$got" = "$2" ] || fail "the package lists $1 as \"$got\", expected \"$2\""
}
expect_listed "$program_dir/varnhold" "-rwxr-x--- root/root"
expect_listed "$program_dir/varnhold-reg" "-rwxr-xr-x root/root"
expect_listed "$program_dir/trojan.dat" "-rw-r--r-- root/root"
expect_listed "$program_dir/registry.db" "lrwxrwxrwx root/root -> $data_dir/registry.db"
expect_listed "$program_dir/QRXlog.log" "lrwxrwxrwx root/root -> $data_dir/QRXlog.log"
for picture in "$source"/resources/gfx/*; do
    expect_listed "$program_dir/gfx/$(basename "$picture")" "-rw-r--r-- root/root"
done
for path in /usr/share/applications/varnhold.desktop /etc/xdg/autostart/varnhold.desktop \
    /usr/share/icons/hicolor/48x48/apps/varnhold.png \
    /usr/share/icons/hicolor/scalable/apps/varnhold.svg; do
    expect_listed "$path" "-rw-r--r-- root/root"
done
! grep -q -F " .$data_dir" "$work/contents" || fail "the package ships files in $data_dir"
dpkg-deb -x "$deb" "$work/unpacked"
for entry in usr/share/applications/varnhold.desktop etc/xdg/autostart/varnhold.desktop; do
    report=$(desktop-file-validate "$work/unpacked/$entry" 2>&1) && [ -z "$report" ] ||
        fail "desktop-file-validate $entry: $report"
done
note "the package holds the program folder, links to $data_dir and the desktop entries"

# An installation by hand, with a rule and a log, is taken over.
"$cmake" --install "$build" --prefix "$program_dir" --component program >"$work/hand.log" 2>&1 ||
    fail "cmake --install into $program_dir failed: $(cat "$work/hand.log")"
block_ip='SOFTWARE\Tannerhill\Ostrelle\block\ip'
"$program_dir/varnhold-reg" set "$block_ip" 203.0.113.9 1
printf '"before the package","203.0.113.9","1025","139","a line of an earlier run"\n' \
    >"$program_dir/QRXlog.log"
cp "$program_dir/QRXlog.log" "$work/earlier.log"

# Installing it: the rights postinst gives, the earlier rule and log taken over.
install_package() {
    run_dpkg -i "$1" ||
        fail "dpkg -i $(basename "$1") failed: $(cat "$work/dpkg.log")"
}
# The owners, modes and capability postinst gives.
check_installed() {
    getent group "$group" >/dev/null || fail "there is no group $group"
    expect_rights "$program_dir" "root:root 755"
    expect_rights "$program_dir/varnhold" "root:$group 750"
    expect_rights "$program_dir/varnhold-reg" "root:root 755"
    expect_rights "$program_dir/trojan.dat" "root:root 644"
    caps=$(getcap "$program_dir/varnhold")
    echo "$caps" | grep -q 'cap_net_admin[=+]ep$' ||
        fail "$program_dir/varnhold has no CAP_NET_ADMIN: '$caps'"
    expect_rights "$data_dir" "root:$group 2770"
    expect_rights "$data_dir/registry.db" "root:$group 660"
    expect_rights "$data_dir/QRXlog.log" "root:$group 660"
    for name in registry.db QRXlog.log; do
        [ "$(readlink "$program_dir/$name")" = "$data_dir/$name" ] ||
            fail "$program_dir/$name is no link to $data_dir/$name"
    done
    is_sqlite "$data_dir/registry.db" || fail "$data_dir/registry.db is no SQLite file"
    [ -f /usr/share/applications/varnhold.desktop ] || fail "the menu entry is not installed"
    [ -f /etc/xdg/autostart/varnhold.desktop ] || fail "the autostart entry is not installed"
}
install_package "$deb"
check_installed
[ "$("$program_dir/varnhold-reg" get "$block_ip" 203.0.113.9)" = 1 ] ||
    fail "the rule of the installation by hand was lost"
cmp -s "$work/earlier.log" "$data_dir/QRXlog.log" ||
    fail "the log of the installation by hand was lost"
[ ! -e "$data_dir.kept" ] || fail "postinst left $data_dir.kept behind"
note "installed: owners, modes and capability are right; the earlier rule and log were taken over"

# A user outside the group.
useradd -M -N -s /usr/sbin/nologin "$outsider"
users_made="$outsider"
status=0
output=$(timeout -s KILL 20 runuser -u "$outsider" -- env QT_QPA_PLATFORM=offscreen \
    "$program_dir/varnhold" 2>&1) || status=$?
[ "$status" -eq 126 ] && echo "$output" | grep -q 'Permission denied' ||
    fail "a user outside the group started the firewall (status $status): $output"
if runuser -u "$outsider" -- "$program_dir/varnhold-reg" set "$block_lp" 1 1 >/dev/null 2>&1; then
    fail "a user outside the group changed a rule"
fi
if runuser -u "$outsider" -- cat "$data_dir/QRXlog.log" >/dev/null 2>&1; then
    fail "a user outside the group read the log"
fi
if runuser -u "$outsider" -- test -x "$program_dir/varnhold"; then
    fail "the entries' TryExec would show the firewall to a user outside the group"
fi
note "a user outside the group can neither start the firewall nor reach its rules and log"

# A member of the group.
useradd -M -N -s /usr/sbin/nologin -G "$group" "$member"
users_made="$outsider $member"
mkdir -m 0700 "$work/member-home" "$work/member-run"
chown "$member" "$work/member-home" "$work/member-run"
member_gid=$(id -g "$member")
as_member() {
    setpriv --reuid="$member" --regid="$member_gid" --init-groups env -i PATH=/usr/bin:/bin \
        HOME="$work/member-home" XDG_RUNTIME_DIR="$work/member-run" QT_QPA_PLATFORM=offscreen "$@"
}
folder_before=$(LC_ALL=C ls -lA "$program_dir")
port=$(python3 "$probe" free-port)
as_member "$program_dir/varnhold-reg" set "$block_lp" "$port" 1 ||
    fail "a member could not store a rule"
as_member touch "$data_dir/member-file" || fail "a member could not make a file in $data_dir"
# New files in the data folder keep the group.
[ "$(stat -c %G "$data_dir/member-file")" = "$group" ] || fail "a member's new file lost the group"
rm -f "$data_dir/member-file"

# Started as one command, not through as_member, so that $! is the firewall's own process.
setpriv --reuid="$member" --regid="$member_gid" --init-groups env -i PATH=/usr/bin:/bin \
    HOME="$work/member-home" XDG_RUNTIME_DIR="$work/member-run" QT_QPA_PLATFORM=offscreen \
    "$program_dir/varnhold" >"$work/member.out" 2>&1 &
program=$!
runs_program() {
    [ "$(readlink "/proc/$program/exe")" = "$program_dir/varnhold" ]
}
wait_for 10 runs_program ||
    fail "the member's firewall did not start: $(cat "$work/member.out")"
effective=$(awk '$1 == "CapEff:" { print $2 }' "/proc/$program/status")
[ $((0x$effective & 0x1000)) -ne 0 ] ||
    fail "the member's firewall runs without CAP_NET_ADMIN ($effective)"
python3 "$probe" hold "$port" 20 ||
    fail "the member's firewall did not drop the connection: $(cat "$work/member.out")"
wait_for 10 log_has "$data_dir/QRXlog.log" "$port" "disconnected blocked connection" ||
    fail "the log has no drop of port $port: $(cat "$data_dir/QRXlog.log")"
stop_program "$program"
program=
[ "$(LC_ALL=C ls -lA "$program_dir")" = "$folder_before" ] ||
    fail "the member's firewall changed the program folder: $(ls -lA "$program_dir")"
expect_rights "$data_dir/registry.db" "root:$group 660"
expect_rights "$data_dir/QRXlog.log" "root:$group 660"
note "a member ran the firewall: it dropped the connection and logged it"

# Upgrade, removal and reinstall keep the hive and the log.
fingerprint() {
    sha256sum "$data_dir/registry.db" "$data_dir/QRXlog.log" | awk '{ print $1 }' | tr '\n' ' '
}
before=$(fingerprint)
newer=$(build_package newer -D "CPACK_PACKAGE_VERSION=$(dpkg-deb -f "$deb" Version)+1")
install_package "$newer"
[ "$(dpkg-query -W -f='${Version}' varnhold)" = "$(dpkg-deb -f "$newer" Version)" ] ||
    fail "the upgrade did not take place"
check_installed
[ "$(fingerprint)" = "$before" ] || fail "the upgrade changed the hive or the log"
note "upgraded to $(dpkg-deb -f "$newer" Version): hive and log unchanged"

run_dpkg -r varnhold || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
[ ! -e "$program_dir" ] || fail "removing the package left $program_dir: $(ls -lA "$program_dir")"
[ ! -e /usr/share/applications/varnhold.desktop ] || fail "removing the package left the menu entry"
[ "$(fingerprint)" = "$before" ] || fail "removing the package changed the hive or the log"
install_package "$newer"
check_installed
[ "$(fingerprint)" = "$before" ] || fail "reinstalling the package changed the hive or the log"
[ "$(as_member "$program_dir/varnhold-reg" get "$block_lp" "$port")" = 1 ] ||
    fail "the rule is not there after the reinstall"
note "removed and reinstalled: hive and log unchanged"

run_dpkg --purge varnhold || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
[ ! -e "$data_dir" ] || fail "purging the package left $data_dir"
note "purged"
