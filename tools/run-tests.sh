#!/bin/bash
# Runs the whole test suite of a build folder: the quick tests first, then the two long steps,
# the sanitizer build with its run of the suite and the bounded fuzzing. Every step runs whatever
# the steps before it did; each says what it does and how long it usually takes as it starts,
# and shows its progress. A summary ends the run: each step passed, failed or skipped (and why),
# its time, the tests that failed, the tests that were skipped and why; the exit status is 0
# only when no step failed.
#
#   tools/run-tests.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: tools/run-tests.sh BUILD_DIR}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "run-tests.sh: $build holds no tests (build it with -DVARNHOLD_BUILD_TESTS=ON first)" >&2
    exit 2
fi
source "$(dirname "$0")/quietly.sh"
long='^(sanitizer_suite|fuzz_targets)$'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

steps=()
summary=()
failed_steps=0

# record STEP RESULT SECONDS [NOTE]: one line of the summary.
record() {
    steps+=("$1")
    summary+=("$(printf '%-16s %-8s %7s  %s' "$1" "$2" "$(minutes "$3")" "${4-}")")
    [ "$2" != failed ] || failed_steps=$((failed_steps + 1))
}

# The tests CTest's output OUTPUT lists under HEADING ("FAILED", "did not run"), one a line.
listed_under() {
    sed -n "/^The following tests $2:/,/^\$/p" "$1" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p'
}

# Why each skipped test of the last CTest run skipped: a whole test that exits 77 prints
# "SKIP: reason"; a Qt test's skipped functions print "SKIP   : Class::function() reason".
# One line per test: "name: reason", with the count of skipped functions for a Qt test.
skip_reasons() {
    awk '
        /^[0-9]+\/[0-9]+ Test: / { test = $3 }
        /^SKIP: / && !(test in whole) { whole[test] = substr($0, 7); order[++n] = test }
        /^SKIP +: / {
            reason = $0
            sub(/^SKIP +: [^(]*\([^)]*\) */, "", reason)
            if (!(test in parts)) { first[test] = reason; order[++n] = test }
            parts[test]++
        }
        END {
            for (i = 1; i <= n; i++) {
                t = order[i]
                if (t in whole) print t ": " whole[t]
                else print t ": " parts[t] " function(s) skipped, e.g. " first[t]
            }
        }' "$build/Testing/Temporary/LastTest.log" 2>/dev/null
}

echo "== The quick tests: every test program and install test, two at a time (usually about"
echo "   5 minutes on two cores, after a build of about 8)"
started=$SECONDS
quick() {
    ctest --test-dir "$build" -j2 --output-on-failure --no-tests=error -E "$long" 2>&1 |
        tee "$work/quick.log"
}
with_progress tests_done "$work/quick.log" quick
status=$?
failed_tests=$(listed_under "$work/quick.log" FAILED | tr '\n' ' ')
skipped=$(skip_reasons)
if [ "$status" -eq 0 ]; then
    record "quick tests" passed $((SECONDS - started))
else
    record "quick tests" failed $((SECONDS - started)) "failed: ${failed_tests:-see above}"
fi

# CTest shows a test's output as it comes only in its verbose mode; its own bookkeeping and the
# "N: " before every line are left out here.
bookkeeping='Internal ctest|UpdateCTestConfiguration|Parse Config|Constructing a list|'
bookkeeping+='Done constructing|Updating test list|Added 0 tests|Checking test dependency|'
bookkeeping+='Test timeout computed|Test command:|Working Directory:|Environment variables:|'
bookkeeping+='Test project|test [0-9]'
for step in sanitizer_suite fuzz_targets; do
    started=$SECONDS
    if ! ctest --test-dir "$build" -N -R "^$step\$" >"$work/listed" 2>&1 ||
        ! grep -q "Test *#" "$work/listed"; then
        echo "== $step: not in this build folder (configured for sanitizing or fuzzing itself)"
        record "$step" skipped 0 "not in this build folder"
        continue
    fi
    ctest --test-dir "$build" --output-on-failure --no-tests=error -V -R "^$step\$" 2>&1 |
        sed -u -E -e 's/^[0-9]+: //' -e "/^($bookkeeping)/d"
    if [ "${PIPESTATUS[0]}" -eq 0 ]; then
        record "$step" passed $((SECONDS - started))
    else
        record "$step" failed $((SECONDS - started)) "see its output above"
    fi
done

echo
echo "== Summary of $build"
for line in "${summary[@]}"; do
    echo "$line"
done
if [ -n "$skipped" ]; then
    echo "Skipped quick tests and why:"
    echo "$skipped" | sed 's/^/  /'
fi
if [ "$failed_steps" -eq 0 ]; then
    echo "Result: passed"
    exit 0
fi
echo "Result: FAILED ($failed_steps of ${#steps[@]} steps failed)"
exit 1
