#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing ZirovaNet need,
# only when one is missing. Runs apt-get directly as root, otherwise through sudo.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-l10n-tools qt6-multimedia-dev libqt6sql6-sqlite libqt6opengl6-dev
    libgl-dev libxkbcommon-dev libvulkan-dev
    libssl-dev openssl zlib1g-dev libarchive-dev libminiupnpc-dev libsecret-1-dev
    libbenchmark-dev sqlite3 libsqlite3-dev xvfb xauth python3-minimal
    dbus-daemon gnome-keyring
    clang lld libclang-rt-14-dev iproute2 nftables iptables python3 time
    pulseaudio libxcb1-dev libxcb-shm0-dev libjpeg-dev
    libhunspell-dev hunspell-en-us python3-doc xdotool ffmpeg
    # Video playback: Qt Multimedia's FFmpeg back end (in libqt6multimedia6) and its decoders.
    libavcodec59 libavformat59 libswscale6 libswresample4
    yggdrasil stun-server miniupnpd miniupnpd-nftables miniupnpc
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
