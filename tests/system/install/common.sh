# Shared by the install tests (sourced, not run).

probe="$(cd "$(dirname "$0")" && pwd)/probe.py"
block_lp='SOFTWARE\Tannerhill\Ostrelle\block\lp'

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*" >&2
    exit 77
}

note() {
    echo "-- $*"
}

# wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false when time runs out.
wait_for() {
    limit=$(($1 * 10))
    shift
    tries=0
    while ! "$@" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -ge "$limit" ] && return 1
        sleep 0.1
    done
    return 0
}

# True when this process may drop connections (root, or CAP_NET_ADMIN given to it).
has_net_admin() {
    effective=$(awk '$1 == "CapEff:" { print $2 }' /proc/self/status)
    [ $((0x$effective & 0x1000)) -ne 0 ]
}

is_sqlite() {
    [ "$(head -c 15 "$1" 2>/dev/null)" = "SQLite format 3" ]
}

# rights PATH: "owner:group mode" of PATH itself (a link is not followed).
rights() {
    stat -c '%U:%G %a' "$1"
}

expect_rights() {
    got=$(rights "$1") || fail "$1 is missing"
    [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}

# log_has FILE PORT TEXT: the event log holds a record for local port PORT with the info TEXT
# (its last two fields).
log_has() {
    grep -q -F -- "\"$2\",\"$3\"" "$1" 2>/dev/null
}

# stop_program PID: ends the program with SIGTERM and fails unless it ends cleanly in time.
stop_program() {
    kill -TERM "$1" 2>/dev/null || fail "the program (pid $1) ended before it was asked to"
    (sleep 15 && kill -KILL "$1") >/dev/null 2>&1 9<&- &
    watchdog=$!
    status=0
    wait "$1" || status=$?
    kill "$watchdog" 2>/dev/null || true
    [ "$status" -ne 137 ] || fail "the program did not end within 15 s of SIGTERM"
    [ "$status" -eq 0 ] || fail "the program ended with status $status on SIGTERM"
}
