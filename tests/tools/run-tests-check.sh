#!/bin/sh
# Runs tools/run-tests.sh on a build folder in miniature (fake-suite/) twice: with every quick
# test passing, and with one made to fail. Each time both long steps must run, the summary must
# give every step, the failed test and why tests were skipped, and the exit status must tell.
# Arguments: the source folder, cmake.
set -eu
source=$1
cmake=$2
work=$(mktemp -d /tmp/varnhold-runtests.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- the output of run-tests.sh:" >&2
    cat "$work/out" >&2
    exit 1
}
has() {
    grep -q -E -- "$1" "$work/out" || fail "the output has no line matching: $1"
}

"$cmake" -S "$source/tests/tools/fake-suite" -B "$work/build" \
    -DQUIETLY="$source/tools/quietly.sh" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }

for switch in 0 1; do
    status=0
    FAKE_SUITE_FAIL=$switch bash "$source/tools/run-tests.sh" "$work/build" >"$work/out" 2>&1 ||
        status=$?
    has '^sanitizer step ran'
    has '^fuzz step ran'
    has '^-- tests: none done yet, 0m0[0-9]s so far'
    has '^sanitizer_suite +passed +0m0[0-9]s'
    has '^fuzz_targets +passed +0m0[0-9]s'
    has '^  quick_skipped: no widget on this machine$'
    has '^  quick_qt_skips: 2 function\(s\) skipped, e.g. needs root$'
    if [ "$switch" = 0 ]; then
        [ "$status" -eq 0 ] || fail "exit status $status with every step passed"
        has '^quick tests +passed'
        has '^Result: passed$'
    else
        [ "$status" -eq 1 ] || fail "exit status $status with a quick test failed"
        has '^quick tests +failed +0m0[0-9]s +failed: quick_switched $'
        has '^Result: FAILED \(1 of 3 steps failed\)$'
    fi
done

# A folder without tests is refused at once.
status=0
bash "$source/tools/run-tests.sh" "$work" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for a folder without tests"
has 'holds no tests'
