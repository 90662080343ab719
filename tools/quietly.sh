# Sourced by the build-and-run scripts of tools/: runs a command with its output in a log file,
# and on failure shows the log's end and stops the script.
#
#   quietly LOG COMMAND...
quietly() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "$(basename "$0" .sh): failed: $*" >&2
        exit 1
    fi
}
