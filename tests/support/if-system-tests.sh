#!/bin/sh
# Runs a test that changes this machine (installs a package, adds users or a group) only when
# VARNHOLD_SYSTEM_TESTS=1 asks for it; otherwise the test is skipped (status 77) and says why.
#
#   if-system-tests.sh WHAT COMMAND...    WHAT: what the test would do, "install ..."
what=$1
shift
if [ "${VARNHOLD_SYSTEM_TESTS-}" != 1 ]; then
    echo "SKIP: left out: it would $what on this machine; VARNHOLD_SYSTEM_TESTS=1 runs it" >&2
    exit 77
fi
exec "$@"
