#!/bin/sh
# Installs the Debian 12 packages that building, running and testing Varnhold Firewall need.
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    g++ cmake ninja-build pkg-config \
    qt6-base-dev libsqlite3-dev libbenchmark-dev libcap-dev libmnl-dev libnftnl-dev \
    iproute2 libcap2-bin fonts-dejavu-core \
    xvfb xauth \
    qt6-qpa-plugins dpkg-dev file desktop-file-utils python3 adduser passwd \
    clang libclang-rt-14-dev >/dev/null
