#!/bin/sh
# Refreshes the pictures of the windows in docs/: each window at its opening size, on a virtual
# display (Xvfb) of its own. With a folder given, pictures go there instead; SCALE=2 pictures the
# windows at twice the size (as QT_SCALE_FACTOR=2 shows them), to check that no text is cut.
#   tools/screenshots.sh [BUILD-DIR [OUTPUT-FOLDER [--refusal]]]
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-docs}
cmake --build "$build" --target varnhold-screenshots
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=${SCALE:-1} LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 \
    xvfb-run -a -s '-screen 0 1280x1024x24' \
    "$build/tests/varnhold-screenshots" "$out" ${3:+"$3"}
