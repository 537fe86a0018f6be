#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
# `tools/install-deps.sh wheel-check` adds what `make wheel-check` needs to make a bare system.
set -euo pipefail
pkgs=(build-essential pkg-config cmake python3 python3-dev python3-venv
      libeigen3-dev libcurl4-openssl-dev freetds-dev freetds-bin tdsodbc unixodbc-dev
      libgtest-dev)
if [ "${1:-}" = wheel-check ]; then
  pkgs+=(debootstrap)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
