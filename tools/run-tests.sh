#!/bin/bash
# Runs the whole test suite of a build folder: the quick tests first, then the two long steps,
# the sanitizer build with its run of the suite and the bounded fuzzing, each of which says what
# it does and how long it usually takes as it starts, and shows its progress as it goes.
#
#   tools/run-tests.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: tools/run-tests.sh BUILD_DIR}
long='^(sanitizer_suite|fuzz_targets)$'

echo "== The quick tests: every test program and install test, two at a time (usually about"
echo "   5 minutes on two cores)"
ctest --test-dir "$build" -j2 --output-on-failure --no-tests=error -E "$long"

# CTest shows a test's output as it comes only in its verbose mode; its own bookkeeping and the
# "N: " before every line are left out here.
bookkeeping='Internal ctest|UpdateCTestConfiguration|Parse Config|Constructing a list|'
bookkeeping+='Done constructing|Updating test list|Added 0 tests|Checking test dependency|'
bookkeeping+='Test timeout computed|Test command:|Working Directory:|Environment variables:|'
bookkeeping+='Test project|test [0-9]'
for step in sanitizer_suite fuzz_targets; do
    ctest --test-dir "$build" --output-on-failure --no-tests=error -V -R "^$step\$" 2>&1 |
        sed -u -E -e 's/^[0-9]+: //' -e "/^($bookkeeping)/d"
done
