#!/usr/bin/env bash
# Installs the Debian 12 packages the shell needs to build, run and be tested. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libsodium-dev libbrotli-dev libpng-dev
  libspdlog-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin dunst xterm xdg-utils minisign curl brotli
  at-spi2-core libatspi2.0-dev libx11-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
