#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Every name is a real package (not one another package provides), so dpkg-query reports it once
# installed and a second run calls no apt-get.
set -euo pipefail
pkgs=(build-essential cmake ninja-build ccache pkg-config clang-format
      libicu-dev libpcre2-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev
      qt6-base-dev qt6-charts-dev libqt6opengl6-dev fonts-noto-cjk xvfb xauth)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
