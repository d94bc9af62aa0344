#!/usr/bin/env bash
# Installs the dependencies, builds the kelvarin executable and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${KELVARIN_BUILD_DIR:-build}/app/kelvarin" version
