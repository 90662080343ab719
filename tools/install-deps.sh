#!/bin/sh
# Installs the Debian 12 packages that Varnhold Firewall needs, as root, showing apt's progress.
#
#   tools/install-deps.sh           what building and running the program needs
#   tools/install-deps.sh --tests   that, and what the tests need as well: the benchmarks, the
#                                   package tools, a virtual display, network namespaces, and
#                                   clang with the sanitizer runtimes for the fuzz targets,
#                                   and more fonts
set -e
export DEBIAN_FRONTEND=noninteractive

# Building the program, the drop helper and varnhold-reg, and running the program.
packages="
    g++ cmake ninja-build pkg-config
    qt6-base-dev libxcb1-dev libsqlite3-dev libcap-dev libmnl-dev libnftnl-dev
    qt6-qpa-plugins fonts-dejavu-core libcap2-bin
"

# Only the tests and the benchmarks need these. The extra fonts are there so that the suite is
# checked with more fonts than DejaVu alone, as a desktop has them: its layout tests must pass
# whichever font the platform picks.
test_packages="
    libbenchmark-dev
    iproute2 xvfb xauth python3 openbox
    dpkg-dev file desktop-file-utils groff-base adduser passwd devscripts
    clang libclang-rt-14-dev
    fonts-urw-base35 fonts-noto-mono
"

case ${1-} in
'') ;;
--tests) packages="$packages $test_packages" ;;
*)
    echo "usage: tools/install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac

apt-get update
# shellcheck disable=SC2086 # one word per package
apt-get install -y --no-install-recommends $packages
