#!/bin/sh
# Builds the Debian package, inspects it and installs it on this machine: owners, modes and the
# one capability, the drop helper's; a member of the group runs the firewall, whose window holds
# no capability (nor does a plugin the member slips in), and drops a connection through the
# helper, its hive open in the data folder; members write the shared files but can add no name
# to the data folder, so they can neither delete nor replace a shared file nor plant a link or a
# journal; what an earlier folder let them leave there neither makes another member's firewall
# write through a link nor survives dpkg-reconfigure; a user outside the group can neither start
# it nor reach its rules or log; members trying to plant links while dpkg-reconfigure runs make
# root create nothing outside the package's folders; an upgrade, a removal and a reinstall keep
# the hive and the log byte for byte; a hive and log left by an installation by hand are taken
# over as new files, which a descriptor held open on the old ones no longer writes; varnhold-reg
# is on the PATH with its manual page, and tells a user outside the group why it cannot change
# the rules.
# Needs root. Everything it made (the package, users, the group) is gone when it ends.
# Arguments: the build folder, the source folder, cmake, cpack, the program folder, the data
# folder, the group, the folder of the manual pages and the folder of the PATH link.
set -eu
build=$1
source=$2
cmake=$3
cpack=$4
program_dir=$5
data_dir=$6
group=$7
man_dir=$8
bin_dir=$9
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs the package on this machine"
has_net_admin || skip "CAP_NET_ADMIN is withheld here, so no program can be given it"
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps dpkg-reconfigure file getcap useradd userdel \
    groupdel setpriv runuser timeout flock python3 desktop-file-validate sha256sum readelf \
    hardening-check; do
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
second=vh-second-$$
outsider=vh-outsider-$$
race_mark=/etc/vh-race-$$
shared_files='registry.db registry.db-wal registry.db-shm QRXlog.log QRXlog.log.1'
users_made=
program=
attacker=
holder=
cleanup() {
    for pid in $program $attacker $holder; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -f "$race_mark"*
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
stop_attacker() {
    kill "$attacker"
    wait "$attacker" 2>/dev/null || true
    attacker=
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
    libmnl0 libnftnl11 adduser; do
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
expect_listed "$program_dir/varnhold-drop" "-rwxr-x--- root/root"
expect_listed "$program_dir/varnhold-reg" "-rwxr-xr-x root/root"
expect_listed "$program_dir/trojan.dat" "-rw-r--r-- root/root"
expect_listed "$program_dir/registry.db" "lrwxrwxrwx root/root -> $data_dir/registry.db"
expect_listed "$program_dir/QRXlog.log" "lrwxrwxrwx root/root -> $data_dir/QRXlog.log"
for picture in "$source"/resources/gfx/*; do
    expect_listed "$program_dir/gfx/$(basename "$picture")" "-rw-r--r-- root/root"
done
for path in /usr/share/applications/varnhold.desktop /etc/xdg/autostart/varnhold.desktop \
    /usr/share/icons/hicolor/48x48/apps/varnhold.png \
    /usr/share/icons/hicolor/scalable/apps/varnhold.svg \
    "$man_dir/man1/varnhold.1.gz" "$man_dir/man1/varnhold-reg.1.gz"; do
    expect_listed "$path" "-rw-r--r-- root/root"
done
expect_listed "$bin_dir/varnhold-reg" "lrwxrwxrwx root/root -> $program_dir/varnhold-reg"
! grep -q -F " .$data_dir" "$work/contents" || fail "the package ships files in $data_dir"
dpkg-deb -x "$deb" "$work/unpacked"
# The helper is on libc, libcap, libmnl and libnftnl alone; a sanitizer build adds its runtimes
# and what they need, which a release never has.
allowed='libc\.so\.6|libcap\.so\.2|libmnl\.so\.0|libnftnl\.so\.11|ld-linux.*'
needed=$(readelf -d "$work/unpacked$program_dir/varnhold-drop" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if printf '%s\n' "$needed" | grep -q -E '^lib(asan|ubsan)\.so'; then
    allowed="$allowed|libasan\.so\..*|libubsan\.so\..*|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1"
fi
needed=$(printf '%s\n' "$needed" | grep -v -x -E "$allowed" || true)
[ -z "$needed" ] || fail "varnhold-drop needs more than libc, libcap, libmnl and libnftnl: $needed"
for entry in usr/share/applications/varnhold.desktop etc/xdg/autostart/varnhold.desktop; do
    report=$(desktop-file-validate "$work/unpacked/$entry" 2>&1) && [ -z "$report" ] ||
        fail "desktop-file-validate $entry: $report"
done
note "the package holds the program folder, links to $data_dir and the desktop entries"

# A user's installation by hand: the folder is theirs, and while dpkg runs they swap the log for a
# link to a file only root may read, over and over, as an attacker watching the folder would.
# The package refuses to install over it, and changes no file outside the package.
owner=vh-owner-$$
useradd -M -N -s /usr/sbin/nologin "$owner"
users_made="$owner"
"$cmake" --install "$build" --prefix "$program_dir" --component program >"$work/hand.log" 2>&1 ||
    fail "cmake --install into $program_dir failed: $(cat "$work/hand.log")"
chown -R "$owner" "$program_dir"
secret=$race_mark-secret
(umask 077 && echo "root's alone" >"$secret")
secret_before=$(sha256sum <"$secret")
cat >"$work/swap.sh" <<'SWAP'
dir=$1 secret=$2
while :; do
    for name in QRXlog.log registry.db; do
        echo "a line" >"$dir/$name.new" && mv -f -T "$dir/$name.new" "$dir/$name"
        ln -s -f -T "$secret" "$dir/$name.new" && mv -f -T "$dir/$name.new" "$dir/$name"
    done
done
SWAP
setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups \
    sh "$work/swap.sh" "$program_dir" "$secret" 2>/dev/null &
attacker=$!
round=0
while [ "$round" -lt 5 ]; do
    if run_dpkg -i "$deb"; then
        fail "the package was installed over a program folder a user may write"
    fi
    grep -q "writable by root alone" "$work/dpkg.log" ||
        fail "dpkg -i over a user's folder said: $(cat "$work/dpkg.log")"
    round=$((round + 1))
done
stop_attacker
[ "$(sha256sum <"$secret")" = "$secret_before" ] && [ "$(rights "$secret")" = "root:root 600" ] ||
    fail "installing over a user's folder changed $secret: $(rights "$secret")"
for path in "$data_dir" "$data_dir.kept"; do
    [ ! -e "$path" ] || fail "a refused installation made $path"
done
state=$(dpkg-query -W -f='${db:Status-Status}' varnhold 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "a refused installation left varnhold $state"
rm -rf "$program_dir" "$secret"
note "the package refused a program folder a user may write ($round tries while the user swapped links), and changed nothing"

# An installation by hand, with a rule and a log, is taken over.
"$cmake" --install "$build" --prefix "$program_dir" --component program >"$work/hand.log" 2>&1 ||
    fail "cmake --install into $program_dir failed: $(cat "$work/hand.log")"
block_ip='SOFTWARE\Tannerhill\Ostrelle\block\ip'
"$program_dir/varnhold-reg" set "$block_ip" 203.0.113.9 1
printf '"before the package","203.0.113.9","1025","139","a line of an earlier run"\n' \
    >"$program_dir/QRXlog.log"
cp "$program_dir/QRXlog.log" "$work/earlier.log"
# Its owner, not a member of the group, holds both files open for writing across the
# installation, and writes through them afterwards: the package's files are not those.
chown "$owner" "$program_dir/registry.db" "$program_dir/QRXlog.log"
mkfifo -m 0644 "$work/go"
cat >"$work/hold.sh" <<'HOLD'
exec 3>>"$1" 4<>"$2"
read -r go <"$3"
echo '"after the package","203.0.113.66","1025","139","a line forged through an old descriptor"' >&3
printf 'forged' >&4
HOLD
setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups \
    sh "$work/hold.sh" "$program_dir/QRXlog.log" "$program_dir/registry.db" "$work/go" &
holder=$!
# Until its shell has opened them, fd 4 may be one of setpriv's own.
wait_for 10 sh -c '[ "$(readlink "/proc/$1/fd/4")" = "$2" ]' _ "$holder" \
    "$program_dir/registry.db" || fail "the owner's process did not open the files"
chown root:root "$program_dir/registry.db" "$program_dir/QRXlog.log"
# What else is there, the package does not keep in the program folder: it goes aside.
printf '[Paths]\nPlugins=%s\n' "$work/plugins" >"$program_dir/qt.conf"
cp "$source/resources/gfx/icon.png" "$program_dir/gfx/planted.png"
mkdir "$program_dir/platforms"
: >"$program_dir/platforms/libplanted.so"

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
    expect_rights "$program_dir/varnhold-drop" "root:$group 750"
    expect_rights "$program_dir/varnhold-reg" "root:root 755"
    expect_rights "$program_dir/trojan.dat" "root:root 644"
    # One file has a capability: the helper, CAP_NET_ADMIN, permitted only.
    caps=$(getcap -r "$program_dir" 2>/dev/null)
    [ "$caps" = "$program_dir/varnhold-drop cap_net_admin=p" ] ||
        fail "the capabilities in $program_dir are not the helper's cap_net_admin=p alone: '$caps'"
    # Members may add no name there: they cannot delete, replace or plant a file.
    expect_rights "$data_dir" "root:$group 750"
    for name in $shared_files; do
        expect_rights "$data_dir/$name" "root:$group 660"
        [ ! -L "$data_dir/$name" ] || fail "$data_dir/$name is a link"
    done
    names=$(LC_ALL=C ls -A "$data_dir" | tr '\n' ' ')
    [ "$names" = "QRXlog.log QRXlog.log.1 registry.db registry.db-shm registry.db-wal " ] ||
        fail "$data_dir holds more or less than the shared files: $names"
    for name in registry.db QRXlog.log; do
        [ "$(readlink "$program_dir/$name")" = "$data_dir/$name" ] ||
            fail "$program_dir/$name is no link to $data_dir/$name"
    done
    is_sqlite "$data_dir/registry.db" || fail "$data_dir/registry.db is no SQLite file"
    [ -f /usr/share/applications/varnhold.desktop ] || fail "the menu entry is not installed"
    [ -f /etc/xdg/autostart/varnhold.desktop ] || fail "the autostart entry is not installed"
    [ "$(readlink "$bin_dir/varnhold-reg")" = "$program_dir/varnhold-reg" ] ||
        fail "$bin_dir/varnhold-reg is no link to $program_dir/varnhold-reg"
    [ -f "$man_dir/man1/varnhold-reg.1.gz" ] || fail "the manual page of varnhold-reg is missing"
}
install_package "$deb"
check_installed
[ "$("$program_dir/varnhold-reg" get "$block_ip" 203.0.113.9)" = 1 ] ||
    fail "the rule of the installation by hand was lost"
cmp -s "$work/earlier.log" "$data_dir/QRXlog.log" ||
    fail "the log of the installation by hand was lost"
# What the owner's process writes through its old descriptors reaches the old files, kept aside,
# and not the package's.
before=$(sha256sum "$data_dir/registry.db" "$data_dir/QRXlog.log")
timeout 20 sh -c 'echo go >"$1"' _ "$work/go" || fail "the owner's process is gone"
wait "$holder" || fail "the owner's process failed to write through its descriptors"
holder=
[ "$(sha256sum "$data_dir/registry.db" "$data_dir/QRXlog.log")" = "$before" ] ||
    fail "a descriptor held open on the hand installation's files wrote the package's"
set -- "$data_dir.kept"/hand-installation-*
[ $# -eq 1 ] && [ -f "$1/QRXlog.log" ] && [ -f "$1/registry.db" ] ||
    fail "postinst did not keep the hand installation's hive and log aside: $*"
grep -q -F 'a line forged through an old descriptor' "$1/QRXlog.log" &&
    [ "$(head -c 6 "$1/registry.db")" = forged ] ||
    fail "the owner's process did not write through its descriptors: the test is void"
[ "$("$program_dir/varnhold-reg" get "$block_ip" 203.0.113.9)" = 1 ] ||
    fail "the rule of the installation by hand was lost"
for name in qt.conf gfx/planted.png platforms/libplanted.so; do
    [ ! -e "$program_dir/$name" ] || fail "postinst left $program_dir/$name"
    set -- "$data_dir.kept"/program-folder-*/"$name"
    [ -f "$1" ] || fail "postinst did not keep $program_dir/$name aside"
done
[ ! -e "$program_dir/platforms" ] || fail "postinst left $program_dir/platforms"
dpkg-query -L varnhold >"$work/owned"
find "$program_dir" | while IFS= read -r path; do
    grep -q -x -F -e "$path" "$work/owned" || fail "$path is in the program folder, not the package's"
done
rm -rf "$data_dir.kept"
note "installed: owners, modes and capability are right; the earlier rule and log were taken over as new files, which the old ones' descriptors do not reach; the rest went aside"

# Both programs are built as Debian builds its own (a build without the flags is not checked).
# Control flow protection is left out: Debian 12's dpkg-buildflags does not give it (its own
# programs have none). The helper makes no libc call on a buffer of a size the compiler knows, so
# no call of it can be fortified and hardening-check finds no fortified one: that it was built
# with _FORTIFY_SOURCE is read from its compile commands instead.
if grep -q '^VARNHOLD_HARDEN:BOOL=ON$' "$build/CMakeCache.txt"; then
    hardening-check --nocfprotection "$program_dir/varnhold" >"$work/hardening.log" 2>&1 &&
        hardening-check --nocfprotection --nofortify "$program_dir/varnhold-drop" \
            >>"$work/hardening.log" 2>&1 ||
        fail "hardening-check: $(cat "$work/hardening.log")"
    grep '"command": .*varnhold-drop\.cpp' "$build/compile_commands.json" |
        grep -q -e '-D_FORTIFY_SOURCE=2' || fail "the drop helper was built without _FORTIFY_SOURCE"
    note "hardening-check passes on both programs"
else
    note "this build has no hardening flags (VARNHOLD_HARDEN is off): hardening-check not run"
fi

# A user outside the group.
useradd -M -N -s /usr/sbin/nologin "$outsider"
users_made="$users_made $outsider"
status=0
output=$(timeout -s KILL 20 runuser -u "$outsider" -- env QT_QPA_PLATFORM=offscreen \
    "$program_dir/varnhold" 2>&1) || status=$?
[ "$status" -eq 126 ] && echo "$output" | grep -q 'Permission denied' ||
    fail "a user outside the group started the firewall (status $status): $output"
# The rule tool is on everyone's PATH, and tells them why they cannot change the rules.
status=0
output=$(runuser -u "$outsider" -- env PATH=/usr/bin:/bin varnhold-reg set "$block_lp" 1 1 2>&1) ||
    status=$?
[ "$status" -eq 2 ] || fail "a user outside the group changed a rule (status $status): $output"
expected="varnhold-reg: cannot change the registry file \"$program_dir/registry.db\": permission"
expected="$expected denied: only root and the members of the group \"$group\" may enter $data_dir,"
expected="$expected and this login is not a member of it"
case $output in
"$expected"*) ;;
*) fail "a user outside the group was told: $output" ;;
esac
if runuser -u "$outsider" -- cat "$data_dir/QRXlog.log" >/dev/null 2>&1; then
    fail "a user outside the group read the log"
fi
if runuser -u "$outsider" -- test -x "$program_dir/varnhold"; then
    fail "the entries' TryExec would show the firewall to a user outside the group"
fi
if runuser -u "$outsider" -- "$program_dir/varnhold-drop" </dev/null >/dev/null 2>&1; then
    fail "a user outside the group ran the drop helper"
fi
note "a user outside the group can neither start the firewall nor reach its rules and log"

# Members of the group: two, so that one can try to reach the other's files.
useradd -M -N -s /usr/sbin/nologin -G "$group" "$member"
useradd -M -N -s /usr/sbin/nologin -G "$group" "$second"
users_made="$users_made $member $second"
for user in "$member" "$second"; do
    mkdir -m 0700 "$work/$user-home" "$work/$user-run"
    chown "$user" "$work/$user-home" "$work/$user-run"
done
# run_as USER COMMAND...: runs COMMAND as USER with a clean environment.
run_as() {
    user=$1
    shift
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups env -i PATH=/usr/bin:/bin \
        HOME="$work/$user-home" XDG_RUNTIME_DIR="$work/$user-run" QT_QPA_PLATFORM=offscreen "$@"
}
as_member() { run_as "$member" "$@"; }
# A plugin of the member's choosing, loaded by the window from QT_PLUGIN_PATH.
mkdir -p "$work/plugins/imageformats"
cp "$build/tests/plugins/imageformats/libcapsreport.so" "$work/plugins/imageformats/" ||
    fail "the test plugin is not built"
chmod -R a+rX "$work/plugins"
plugin_path=$work/plugins
# start_window USER: starts the firewall as USER, with the plugin, and sets $program to its
# process (started as one command, not through a function, so that $! is the firewall's own).
start_window() {
    setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups env -i PATH=/usr/bin:/bin \
        HOME="$work/$1-home" XDG_RUNTIME_DIR="$work/$1-run" QT_QPA_PLATFORM=offscreen \
        QT_PLUGIN_PATH="$plugin_path" VARNHOLD_CAPS_REPORT="$work/$1-run/caps" \
        "$program_dir/varnhold" >"$work/$1.out" 2>&1 &
    program=$!
    wait_for 10 runs_program || fail "$1's firewall did not start: $(cat "$work/$1.out")"
}
runs_program() {
    [ "$(readlink "/proc/$program/exe")" = "$program_dir/varnhold" ]
}
# cap_field PID NAME: a capability set of a process, as /proc shows it.
cap_field() {
    awk -v name="$2:" '$1 == name { print $2 }' "/proc/$1/status"
}
# helper_of PID: the drop helper the window PID started.
helper_of() {
    for dir in /proc/[0-9]*; do
        [ "$(readlink "$dir/exe" 2>/dev/null)" = "$program_dir/varnhold-drop" ] &&
            [ "$(awk '$1 == "PPid:" { print $2 }' "$dir/status" 2>/dev/null)" = "$1" ] &&
            echo "${dir#/proc/}" && return 0
    done
    return 1
}
# holds_open PID PATH: the process PID has the file PATH open.
holds_open() {
    for fd in "/proc/$1/fd"/*; do
        [ "$(readlink "$fd")" = "$2" ] && return 0
    done
    return 1
}
helper_is_ready() {
    helper=$(helper_of "$program") && [ "$(cap_field "$helper" CapEff)" = 0000000000000000 ]
}
folder_before=$(LC_ALL=C ls -lA "$program_dir")
port=$(python3 "$probe" free-port)
as_member "$program_dir/varnhold-reg" set "$block_lp" "$port" 1 ||
    fail "a member could not store a rule"
# A member can make no file in the data folder: no link, no rollback journal of the hive.
as_member touch "$data_dir/member-file" 2>/dev/null || true
as_member sh -c 'printf x >"$1"' sh "$data_dir/registry.db-journal" 2>/dev/null || true
as_member ln -s /tmp "$data_dir/registry.db-journal" 2>/dev/null || true
for name in member-file registry.db-journal; do
    [ ! -e "$data_dir/$name" ] && [ ! -L "$data_dir/$name" ] ||
        fail "a member made $data_dir/$name"
done

start_window "$member"
# The window and any code it loads hold no capability; the helper holds its one, not effective.
wait_for 10 test -s "$work/$member-run/caps" ||
    fail "the member's window did not load the test plugin: $(cat "$work/$member.out")"
for field in CapPrm CapEff; do
    [ "$(cap_field "$program" "$field")" = 0000000000000000 ] ||
        fail "the member's window has $field $(cap_field "$program" "$field")"
    grep -q -x "$field:[[:space:]]*0000000000000000" "$work/$member-run/caps" ||
        fail "a plugin in the member's window got capabilities: $(cat "$work/$member-run/caps")"
done
wait_for 10 helper_is_ready || fail "the member's window has no drop helper ready"
# The hive is open in its folder (its WAL with it), not copied into memory.
wait_for 10 holds_open "$program" "$data_dir/registry.db-wal" ||
    fail "the member's window does not have the hive open in $data_dir: $(cat "$work/$member.out")"
[ "$(cap_field "$helper" CapPrm)" = 0000000000001000 ] ||
    fail "the drop helper has CapPrm $(cap_field "$helper" CapPrm), expected CAP_NET_ADMIN alone"
python3 "$probe" hold "$port" 20 ||
    fail "the member's firewall did not drop the connection: $(cat "$work/$member.out")"
wait_for 10 log_has "$data_dir/QRXlog.log" "$port" "disconnected blocked connection" ||
    fail "the log has no drop of port $port: $(cat "$data_dir/QRXlog.log")"

# Members write the hive in turn, while a window has it open: SQLite's side files stay root's.
run_as "$second" "$program_dir/varnhold-reg" set "$block_lp" 2222 1 ||
    fail "the second member could not store a rule"
# Through the link on the PATH.
as_member varnhold-reg set "$block_lp" 1111 1 || fail "the member could not store a rule"
[ "$(run_as "$second" "$program_dir/varnhold-reg" get "$block_lp" 1111)" = 1 ] &&
    [ "$(as_member "$program_dir/varnhold-reg" get "$block_lp" 2222)" = 1 ] ||
    fail "the members do not see each other's rules"
stop_program "$program"
program=
[ "$(LC_ALL=C ls -lA "$program_dir")" = "$folder_before" ] ||
    fail "the member's firewall changed the program folder: $(ls -lA "$program_dir")"
for name in $shared_files; do
    expect_rights "$data_dir/$name" "root:$group 660"
done
note "a member ran the firewall: its window held no capability, not even for a plugin, and had the hive open in $data_dir; the helper dropped the connection and the drop was logged"

# Members may write the shared files, but not delete or replace them.
for name in $shared_files; do
    path=$data_dir/$name
    inode=$(stat -c %i "$path")
    as_member test -w "$path" || fail "a member may not write $path"
    as_member rm -f "$path" 2>/dev/null || true
    as_member ln -s -f -n /tmp "$path" 2>/dev/null || true
    as_member sh -c ': >"$1.new" && mv -f "$1.new" "$1"' sh "$path" 2>/dev/null || true
    rm -f "$path.new"
    [ -f "$path" ] && [ ! -L "$path" ] && [ "$(stat -c %i "$path")" = "$inode" ] ||
        fail "a member deleted or replaced $path"
done
note "members cannot delete or replace the shared files"

# A member cannot give the log another name there. An earlier version's folder let them: with
# such a name every member's log keeps working, and configuring the package again removes the
# extra name and keeps the log, and sets aside what else was left there (a file of a member's, a
# rollback journal of one byte that SQLite would take for an unfinished change).
log_inode=$(stat -c %i "$data_dir/QRXlog.log")
if as_member ln "$data_dir/QRXlog.log" "$data_dir/log-link" 2>/dev/null; then
    fail "a member gave the log another name in $data_dir"
fi
ln "$data_dir/QRXlog.log" "$data_dir/log-link"
port=$(python3 "$probe" free-port)
run_as "$second" "$program_dir/varnhold-reg" set "$block_lp" "$port" 1
start_window "$second"
python3 "$probe" hold "$port" 20 ||
    fail "with a hard link to the log the firewall did not drop the connection: $(cat "$work/$second.out")"
wait_for 10 log_has "$data_dir/QRXlog.log" "$port" "disconnected blocked connection" ||
    fail "with a hard link to the log the drop was not logged: $(cat "$work/$second.out")"
stop_program "$program"
program=
printf x >"$data_dir/registry.db-journal"
: >"$data_dir/member-file"
chown "$member" "$data_dir/registry.db-journal" "$data_dir/member-file"
chmod 0444 "$data_dir/registry.db-journal"
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure varnhold >"$work/reconfigure.log" 2>&1 ||
    fail "dpkg-reconfigure failed: $(cat "$work/reconfigure.log")"
check_installed
[ ! -e "$data_dir/log-link" ] || fail "postinst left the log's extra name"
[ "$(stat -c %i "$data_dir/QRXlog.log")" = "$log_inode" ] || fail "postinst set the log aside"
kept=$(cd "$data_dir.kept" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
case $kept in
"./found-"*" ./found-"*"/member-file ./found-"*"/registry.db-journal ") ;;
*) fail "postinst did not keep aside the journal and the member's file alone: $kept" ;;
esac
rm -rf "$data_dir.kept"
[ "$(run_as "$second" "$program_dir/varnhold-reg" get "$block_lp" "$port")" = 1 ] ||
    fail "the hive is not usable after the planted journal went aside"
note "a hard link to the log left the log working; dpkg-reconfigure removed the extra name and set a planted journal aside"

# A qt.conf in the program folder that names a plugin folder (as an installation by hand could
# leave one) is not read: the window loads no plugin from there. The folder holds Qt's platform
# plugins too, so a window that read it would start and load the test plugin.
mkdir -p "$work/qtconf-plugins"
cp -r "$work/plugins/imageformats" "$work/qtconf-plugins/"
qt_plugins=$(find /usr/lib -path '*/qt6/plugins/platforms' -type d | head -n 1)
[ -n "$qt_plugins" ] || fail "Qt's platform plugins were not found"
ln -s "$qt_plugins" "$work/qtconf-plugins/platforms"
chmod -R a+rX "$work/qtconf-plugins"
printf '[Paths]\nPlugins=%s\n' "$work/qtconf-plugins" >"$program_dir/qt.conf"
rm -f "$work/$member-run/caps"
plugin_path=
start_window "$member"
wait_for 10 helper_is_ready || fail "the member's window has no drop helper ready"
sleep 2
stop_program "$program"
program=
plugin_path=$work/plugins
rm -f "$program_dir/qt.conf"
[ ! -e "$work/$member-run/caps" ] || fail "the window loaded a plugin that a qt.conf beside it named"
note "a planted qt.conf had no effect"

# The log gone (an administrator cleaned up), a member plants a link to the second member's
# private file in its place: the second member's firewall neither writes nor empties that file,
# and still drops the connection.
secret=$work/$second-home/private
run_as "$second" sh -c 'umask 077 && echo "for no one else" >"$1"' sh "$secret"
secret_before=$(sha256sum <"$secret")
rm -f "$data_dir/QRXlog.log"
if as_member ln -s "$secret" "$data_dir/QRXlog.log" 2>/dev/null; then
    fail "a member planted a link in $data_dir"
fi
# An earlier version's folder let them.
ln -s "$secret" "$data_dir/QRXlog.log"
chown -h "$member" "$data_dir/QRXlog.log"
port=$(python3 "$probe" free-port)
run_as "$second" "$program_dir/varnhold-reg" set "$block_lp" "$port" 1
start_window "$second"
python3 "$probe" hold "$port" 20 ||
    fail "with a planted log link the firewall did not drop the connection: $(cat "$work/$second.out")"
stop_program "$program"
program=
[ "$(sha256sum <"$secret")" = "$secret_before" ] || fail "the log was written through a planted link"
[ -L "$data_dir/QRXlog.log" ] || fail "the planted link is gone"
# Configuring the package again mends the folder: the link goes aside, a new log takes its place.
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure varnhold >"$work/reconfigure.log" 2>&1 ||
    fail "dpkg-reconfigure failed: $(cat "$work/reconfigure.log")"
check_installed
[ "$(sha256sum <"$secret")" = "$secret_before" ] || fail "postinst wrote through the planted link"
note "a planted log link was not followed; dpkg-reconfigure put a new log in its place"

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
[ ! -e "$bin_dir/varnhold-reg" ] && [ ! -L "$bin_dir/varnhold-reg" ] ||
    fail "removing the package left $bin_dir/varnhold-reg"
[ "$(fingerprint)" = "$before" ] || fail "removing the package changed the hive or the log"
install_package "$newer"
check_installed
[ "$(fingerprint)" = "$before" ] || fail "reinstalling the package changed the hive or the log"
[ "$(as_member "$program_dir/varnhold-reg" get "$block_lp" "$port")" = 1 ] ||
    fail "the rule is not there after the reinstall"
note "removed and reinstalled: hive and log unchanged"

# The postinst race: while dpkg-reconfigure makes the shared files anew, a member tries to plant
# links at their names as fast as it can, to a folder anyone may write, to a file of another
# folder and to a place only root may write. No link lands, and root creates nothing there.
rm -rf "$data_dir.kept"
outside=$work/outside
mkdir -m 0777 "$outside"
cat >"$work/attack.sh" <<'ATTACK'
data=$1 outside=$2 mark=$3 files=$4
while :; do
    for name in $files; do
        ln -s -T "$outside" "$data/$name" 2>/dev/null
        ln -s -T "$outside/$name" "$data/$name" 2>/dev/null
        ln -s -T "$mark-$name" "$data/$name" 2>/dev/null
    done
done
ATTACK
setpriv --reuid="$member" --regid="$(id -g "$member")" --init-groups \
    sh "$work/attack.sh" "$data_dir" "$outside" "$race_mark" "$shared_files" &
attacker=$!
round=0
while [ "$round" -lt 15 ]; do
    for name in $shared_files; do rm -f "$data_dir/$name"; done
    DEBIAN_FRONTEND=noninteractive dpkg-reconfigure varnhold >"$work/reconfigure.log" 2>&1 ||
        fail "dpkg-reconfigure failed in round $round: $(cat "$work/reconfigure.log")"
    round=$((round + 1))
done
stop_attacker
made=$(find "$outside" -mindepth 1; ls -d "$race_mark"* 2>/dev/null || true)
[ -z "$made" ] || fail "postinst followed links a member planted and made: $made"
# The folder never let the member add a name: postinst met no planted link.
found=$(find "$data_dir.kept" -type l 2>/dev/null | wc -l)
[ "$found" -eq 0 ] || fail "a member planted $found links in $data_dir while postinst ran"
for name in $shared_files; do rm -f "$data_dir/$name"; done
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure varnhold >"$work/reconfigure.log" 2>&1 ||
    fail "dpkg-reconfigure failed: $(cat "$work/reconfigure.log")"
check_installed
note "a member trying to plant links during $round runs of dpkg-reconfigure planted none, and" \
    "root created nothing outside the package's folders"

run_dpkg --purge varnhold || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
[ ! -e "$data_dir" ] || fail "purging the package left $data_dir"
[ ! -e "$data_dir.kept" ] || fail "purging the package left $data_dir.kept"
note "purged"
