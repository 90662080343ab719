#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang in BUILD_DIR and runs each for SECONDS seconds
# (default 60) on a copy of its seed corpus, so the corpus in the repository never grows.
# Fails when a target crashes, hangs, leaks or breaks one of its checks; the input that did it
# is kept in BUILD_DIR/findings/ and its log in BUILD_DIR/logs/.
#
#   tools/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: tools/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/findings" "$build/logs"
build=$(cd "$build" && pwd)

source "$source/tools/quietly.sh"

targets=("$source"/fuzz/fuzz_*.cpp)
echo "== fuzz_targets: builds the ${#targets[@]} libFuzzer targets of fuzz/ with clang in $build"
echo "   and runs each for $seconds s on a copy of its seed corpus. Usually about"
echo "   $(((${#targets[@]} * seconds + 59) / 60 + 1)) minutes: a minute to build, then ${#targets[@]} x $seconds s."
echo "   A line of progress comes at least every ${progress_every} s."
echo "-- building (log: $build/logs/build.log)"
quietly "$build/logs/configure.log" cmake -S "$source" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DVARNHOLD_FUZZ=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
quietly_counted "$build/logs/build.log" build_steps cmake --build "$build" --target fuzz_all

# The targets' own scratch files go to memory when it can be had: they are written every run.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

# libFuzzer's count of executions so far, from its last status line ("#123456 pulse ...").
fuzz_runs() {
    local runs
    runs=$(grep -o '^#[0-9]*' "$1" 2>/dev/null | tail -n 1)
    runs=${runs#\#}
    echo "$name: ${runs:-0} executions"
}

passed=0
failed=0
for source_file in "$source"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source_file" .cpp)
    corpus=$work/$name
    mkdir -p "$corpus"
    cp -r "$source/fuzz/corpus/${name#fuzz_}/." "$corpus/"
    log=$build/logs/$name.log
    # A target's own libFuzzer flags, if it has any, are in fuzz/<target>.flags.
    flags=()
    if [ -f "$source/fuzz/$name.flags" ]; then
        read -r -a flags <"$source/fuzz/$name.flags"
    fi
    echo "-- $name: running for $seconds s"
    if with_progress fuzz_runs "$log" logged "$log" "$build/fuzz/$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name-" "${flags[@]}" "$corpus"; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
        echo "$name: ${runs:-?} runs, ${speed:-?}/s, $coverage, no finding"
    else
        failed=$((failed + 1))
        tail -n 80 "$log"
        echo "$name: FOUND A FAULT; input kept in $build/findings/, log in $log"
    fi
    rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
