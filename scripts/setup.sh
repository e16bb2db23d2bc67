#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; skips the ones already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang-16 libclang-rt-16-dev
  libhidapi-dev libasio-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libicu-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  qemu-system-x86 busybox-static kmod
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
