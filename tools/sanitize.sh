#!/bin/bash
# Builds the library, tools and tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# BUILD_DIR and runs the whole test suite there, leak checking included. Any finding fails the
# test that made it, and so this script.
#
#   tools/sanitize.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: tools/sanitize.sh BUILD_DIR}
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"

source "$source/tools/quietly.sh"

echo "== sanitizer_suite: builds the library, the programs and every test with AddressSanitizer"
echo "   and UndefinedBehaviorSanitizer in $build, then runs the whole suite there, leak"
echo "   checks included. Usually about 14 minutes on two cores, most of it the build; a line"
echo "   of progress comes at least every ${progress_every} s."
echo "-- building (log: $build/build.log)"
# Benchmarks are not part of the suite: they are left out of this build.
quietly "$build/configure.log" cmake -S "$source" -B "$build" -G Ninja -DVARNHOLD_SANITIZE=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
quietly_counted "$build/build.log" build_steps cmake --build "$build"

echo "-- running the suite"
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
suite() {
    ctest --test-dir "$build" --output-on-failure 2>&1 | tee "$build/suite.log"
}
with_progress tests_done "$build/suite.log" suite
