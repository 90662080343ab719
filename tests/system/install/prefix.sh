#!/bin/sh
# Installs the program folder into a temporary prefix and runs the installed program there on
# the offscreen platform: it must find its port list and pictures, drop a loopback connection its
# hive blocks (through the drop helper installed beside it), and keep the hive and the event log
# beside itself.
# Arguments: the build folder, the source folder, cmake.
set -eu
build=$1
source=$2
cmake=$3
. "$(dirname "$0")/common.sh"

command -v python3 >/dev/null || skip "python3 is missing (tools/install-deps.sh installs it)"

work=$(mktemp -d /tmp/varnhold-prefix.XXXXXX)
program=
watcher=
cleanup() {
    if [ -n "$program" ]; then kill -KILL "$program" 2>/dev/null || true; fi
    if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

prefix=$work/varnhold
note "installing into $prefix"
"$cmake" --install "$build" --prefix "$prefix" --component program >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"

# The program folder: the program, the rule tool, the port list and every picture.
for name in varnhold varnhold-drop varnhold-reg; do
    [ -f "$prefix/$name" ] && [ -x "$prefix/$name" ] ||
        fail "$prefix/$name is not an installed program"
done
for name in varnhold varnhold-drop; do
    [ "$(stat -c %a "$prefix/$name")" = 750 ] ||
        fail "$prefix/$name has mode $(stat -c %a "$prefix/$name"), expected 750"
done
cmp -s "$source/resources/trojan.dat" "$prefix/trojan.dat" ||
    fail "trojan.dat is missing or differs"
for picture in "$source"/resources/gfx/*; do
    cmp -s "$picture" "$prefix/gfx/$(basename "$picture")" ||
        fail "gfx/$(basename "$picture") is missing or differs"
done
contents=$(LC_ALL=C ls -A "$prefix" | tr '\n' ' ')
[ "$contents" = "gfx trojan.dat varnhold varnhold-drop varnhold-reg " ] ||
    fail "the fresh program folder holds: $contents"

# Run it, watching which files it opens.
python3 "$probe" watch "$work/opened" "$prefix" "$prefix/gfx" 2>"$work/watch.err" &
watcher=$!
wait_for 10 grep -q '^ready$' "$work/opened" ||
    fail "the file watcher did not start: $(cat "$work/watch.err")"
mkdir -m 0700 "$work/home" "$work/run"
cd "$work"
env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    "$prefix/varnhold" >"$work/program.out" 2>&1 &
program=$!
note "started the installed program (pid $program)"

wait_for 30 is_sqlite "$prefix/registry.db" ||
    fail "the program made no hive in its folder; its output: $(cat "$work/program.out")"
kill -0 "$program" 2>/dev/null || fail "the program ended on its own: $(cat "$work/program.out")"

# A block rule for a loopback port, set through the installed rule tool on the hive beside it.
port=$(python3 "$probe" free-port)
"$prefix/varnhold-reg" set "$block_lp" "$port" 1 || fail "varnhold-reg could not store the rule"
if has_net_admin; then
    python3 "$probe" hold "$port" 20 || fail "the connection to port $port was not dropped"
    logged="disconnected blocked connection"
else
    # Without CAP_NET_ADMIN (for the helper root starts) the drop fails, and the log says so.
    python3 "$probe" hold "$port" 3 || true
    logged="failed to disconnect blocked connection"
fi
wait_for 10 log_has "$prefix/QRXlog.log" "$port" "$logged" ||
    fail "the event log has no \"$logged\" line for port $port: $(cat "$prefix/QRXlog.log" 2>&1)"
note "port $port: $logged"
# A connection no rule settles raises an alert, whose window names the trojans of its port from
# trojan.dat (the blocked one may never have been seen: refused before its handshake).
python3 "$probe" hold "$(python3 "$probe" free-port)" 2 || true

stop_program "$program"
program=
kill "$watcher"
watcher=

for name in "$prefix/trojan.dat" "$prefix/gfx/splash.gif" "$prefix/gfx/tb-refresh.png"; do
    grep -q -x -F "$name" "$work/opened" || fail "the program never opened $name"
done
is_sqlite "$prefix/registry.db" || fail "registry.db is not an SQLite file"
[ "$("$prefix/varnhold-reg" get "$block_lp" "$port")" = 1 ] || fail "the hive lost the rule"
# Nothing but the hive and the log was added, and no journal was left behind.
contents=$(LC_ALL=C ls -A "$prefix" | tr '\n' ' ')
[ "$contents" = "QRXlog.log gfx registry.db trojan.dat varnhold varnhold-drop varnhold-reg " ] ||
    fail "after the run the program folder holds: $contents"
note "the installed program folder works"
