#!/bin/sh
# Refreshes the pictures of the windows in docs/: each window at its opening size, on a virtual
# display (Xvfb) of its own. With a folder given, pictures go there instead; SCALE=2 pictures the
# windows at twice the size (as QT_SCALE_FACTOR=2 shows them), to check that no text is cut.
#   tools/screenshots.sh [BUILD-DIR [OUTPUT-FOLDER [--refusal]]]
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-docs}
# The picture-taker is built with the test support, so only in a build folder with the tests.
if ! grep -q '^VARNHOLD_BUILD_TESTS:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "screenshots.sh: $build is not a build with the tests; make one as the README's test" \
        "command does (-DVARNHOLD_BUILD_TESTS=ON, after tools/install-deps.sh --tests)" >&2
    exit 2
fi
command -v xvfb-run >/dev/null ||
    { echo "screenshots.sh: xvfb-run is missing (tools/install-deps.sh --tests installs it)" >&2; exit 2; }
cmake --build "$build" --target varnhold-screenshots
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=${SCALE:-1} LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 \
    xvfb-run -a -s '-screen 0 1280x1024x24' \
    "$build/tests/varnhold-screenshots" "$out" ${3:+"$3"}
