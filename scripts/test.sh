#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 scripts/check-include-cycles.py
bash scripts/build.sh -DKELVARIN_WERROR=ON "$@"
ctest --test-dir "${KELVARIN_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --timeout 900
