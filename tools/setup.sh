#!/usr/bin/env bash
# Installs the Debian packages Holmgar builds and tests with. Quiet and quick
# when everything is already present: dpkg is asked first, apt only when needed.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    rapidjson-dev libluajit-5.1-dev libzstd-dev
    libsdl2-dev libvulkan-dev libvulkan-volk-dev glslang-dev glslang-tools
    libimgui-dev libstb-dev libcurl4-openssl-dev libsodium-dev
    libspng-dev libvorbis-dev
    liburcu-dev libmimalloc-dev
    mesa-vulkan-drivers xvfb xauth x11-utils vulkan-validationlayers fonts-dejavu-core
    sox clang-format python3
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
