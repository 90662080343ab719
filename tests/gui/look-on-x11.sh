#!/bin/sh
# Runs the look test's X11 checks on a virtual display of its own, with a small window manager
# (openbox, from tools/install-deps.sh --tests) managing the windows as a desktop
# would: the taskbar hints must survive the manager's handling of _NET_WM_STATE.
#   tests/gui/look-on-x11.sh PATH-TO-test_look
set -e
test_look=$1
exec xvfb-run -a -s '-screen 0 1920x1080x24' sh -c '
    if command -v openbox >/dev/null; then
        openbox >/dev/null 2>&1 &
        manager=$!
        sleep 2
    else
        echo "openbox is missing: the hints are read without a window manager"
    fi
    status=0
    QT_QPA_PLATFORM=xcb "$0" secondaryWindowsSkipTheTaskbar optionsOpensBesideMain || status=$?
    [ -z "${manager-}" ] || kill "$manager"
    exit $status
' "$test_look"
