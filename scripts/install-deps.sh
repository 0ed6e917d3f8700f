#!/usr/bin/env bash
# Installs what building and testing Korvel needs on Debian 12. Idempotent and
# quick when everything is already present. Runs as root (or through sudo).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libprotobuf-dev protobuf-compiler libargon2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  iproute2 nftables iptables procps
  libminiupnpc-dev libnatpmp-dev miniupnpd miniupnpd-nftables
  wrk nginx-light curl python3-pacparser
  libzip-dev chromium
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libcurl4-openssl-dev libgumbo-dev clamav clamav-daemon clamdscan
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js comes with the machine image on our hosts; fall back to Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "instalando: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # We need the programs, not their services (nginx would take port 80):
  # forbid service starts for the length of the install.
  guard=/usr/sbin/policy-rc.d
  made_guard=0
  if [ ! -e "$guard" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$guard"
    made_guard=1
  fi
  status=0
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [ "$made_guard" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$guard"
  [ "$status" -eq 0 ] || exit "$status"
fi

# Test peers from npm, pinned by their lock files; reinstalled when a lock
# file changes.
for dir in "$here"/tests/interop "$here"/tests/e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  stamp="$dir/node_modules/.lock-sha256"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
done
exit 0
