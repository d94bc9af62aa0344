#!/usr/bin/env bash
# Installs the Debian packages the fuzz targets under fuzz/ need: clang 16 and its runtime
# libraries, which carry libFuzzer and the sanitizer runtimes. Only for `-DKELVARIN_FUZZ=ON`
# builds; CI never calls this. Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(clang-16 libclang-rt-16-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
