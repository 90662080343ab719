# Sourced by the build-and-run scripts of tools/: runs commands with their output in a log file,
# and shows the progress of long ones.
#
#   quietly LOG COMMAND...                   output in LOG; on failure the log's end, and the
#                                            script stops
#   quietly_counted LOG DESCRIBE COMMAND...  the same, with a progress line as with_progress
#   with_progress DESCRIBE LOG COMMAND...    COMMAND's status; while it runs, every
#                                            $progress_every seconds a line "-- " with what
#                                            `DESCRIBE LOG` prints and the time so far

# Seconds between two progress lines (VARNHOLD_PROGRESS_SECONDS changes it).
progress_every=${VARNHOLD_PROGRESS_SECONDS:-20}

quietly() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "$(basename "$0" .sh): failed: $*" >&2
        exit 1
    fi
}

quietly_counted() {
    local log=$1 describe=$2
    shift 2
    if ! with_progress "$describe" "$log" logged "$log" "$@"; then
        tail -n 60 "$log"
        echo "$(basename "$0" .sh): failed: $*" >&2
        exit 1
    fi
}

# logged LOG COMMAND...: COMMAND with its output in LOG.
logged() {
    local log=$1
    shift
    "$@" >"$log" 2>&1
}

# minutes SECONDS: "4m10s".
minutes() {
    printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

with_progress() {
    local describe=$1 log=$2
    shift 2
    "$@" &
    local job=$! started=$SECONDS
    local next=$((SECONDS + progress_every))
    while kill -0 "$job" 2>/dev/null; do
        sleep 1
        if [ "$SECONDS" -ge "$next" ] && kill -0 "$job" 2>/dev/null; then
            echo "-- $("$describe" "$log"), $(minutes $((SECONDS - started))) so far"
            next=$((SECONDS + progress_every))
        fi
    done
    wait "$job"
}

# Describers for with_progress, each given the log.
# ninja's step count: "building: step 412 of 688".
build_steps() {
    local step
    step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$1" 2>/dev/null | tail -n 1 | tr -d '[]')
    if [ -n "$step" ]; then
        echo "building: step ${step%/*} of ${step#*/}"
    else
        echo "configuring the build"
    fi
}

# CTest's count of finished tests: "tests: 23 of 65 done".
tests_done() {
    local last
    last=$(grep -o '^ *[0-9]*/[0-9]* Test *#' "$1" 2>/dev/null | tail -n 1)
    if [ -n "$last" ]; then
        last=${last%% Test*}
        last=${last// /}
        echo "tests: ${last%/*} of ${last#*/} done"
    else
        echo "tests: none done yet"
    fi
}
