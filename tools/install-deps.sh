#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
# `install-deps.sh browser` adds the headless browser that the report's page test runs in;
# `install-deps.sh wheel-check` what `make wheel-check` needs to make a bare system.
set -euo pipefail
pkgs=(build-essential pkg-config cmake python3 python3-dev python3-venv
      libeigen3-dev libcurl4-openssl-dev freetds-dev freetds-bin tdsodbc unixodbc-dev
      libgnutls28-dev ca-certificates libgtest-dev libboost-dev libopenblas-dev)
for group in "$@"; do
  case "$group" in
    browser) pkgs=(chromium fonts-dejavu-core fonts-noto-cjk) ;;
    wheel-check) pkgs=(debootstrap) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages (apt-get, a few minutes on a fresh machine): ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
