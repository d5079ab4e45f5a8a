#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++-12 cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libsqlite3-dev sqlite3 libsqlitecpp-dev
  libzip-dev libzstd-dev libbz2-dev zlib1g-dev zip unzip
  libserialport-dev
  libspdlog-dev libfmt-dev
  libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-format-14
  python3
  wrk util-linux procps
  chromium
)

missing=()
# Node.js (with npm) comes with the machine image; install Debian's only if absent.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node test clients (real WebSocket client, the browser driver) live in
# tests/node with a lockfile; installed again when the lockfile is newer.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NODE_DIR="$ROOT/tests/node"
if [ -f "$NODE_DIR/package-lock.json" ] &&
  { [ ! -d "$NODE_DIR/node_modules" ] || [ "$NODE_DIR/package-lock.json" -nt "$NODE_DIR/node_modules/.package-lock.json" ]; }; then
  (cd "$ROOT/tests/node" && npm ci --no-audit --no-fund --silent)
fi
