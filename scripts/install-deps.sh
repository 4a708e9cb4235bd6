#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Tarvo need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev libfmt-dev
  libvirt-dev libfuse3-dev fuse3 libgtest-dev libgmock-dev googletest libbenchmark-dev
  libvirt-daemon libvirt-daemon-driver-qemu libvirt-clients qemu-system-x86 qemu-utils libxml2-utils
  openssh-server openssh-client iptables sudo iproute2 openssl util-linux procps psmisc curl
  dpkg-dev lintian systemd logrotate usbutils pciutils vncsnapshot sslscan prometheus
  clang-16 libclang-rt-16-dev
  network-manager dbus-daemon
  python3 python3-pytest python3-requests python3-websocket python3-cryptography
  novnc websockify chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
