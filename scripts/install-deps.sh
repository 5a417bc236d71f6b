#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages when any is
# missing. Needs root (or sudo) only when something must be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev openssl libyaml-cpp-dev libcli11-dev libfmt-dev libsystemd-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm util-linux procps
  prometheus-cpp-dev libmicrohttpd-dev prometheus python3-prometheus-client curl logrotate
  dpkg-dev lintian systemd init-system-helpers systemd-container ccache strace e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The tests run their own Prometheus server (and promtool) from the
# prometheus package; the server the package sets up as a service is not
# wanted on a build machine.
if [[ " ${missing[*]} " == *" prometheus "* ]]; then
  # Without systemd running, disable only removes the unit's links.
  now=()
  [ -d /run/systemd/system ] && now=(--now)
  "${sudo[@]}" systemctl disable "${now[@]}" prometheus.service || true
fi
