#!/bin/sh
# Fails when any of the given executables needs Qt Gui or Qt Widgets at run time.
status=0
for binary in "$@"; do
    needed=$(readelf -d "$binary" | grep NEEDED) || { echo "cannot read $binary"; exit 1; }
    if echo "$needed" | grep -E 'libQt6(Gui|Widgets)' >/dev/null; then
        echo "$binary links a window library:"
        echo "$needed" | grep -E 'libQt6(Gui|Widgets)'
        status=1
    fi
done
exit $status
