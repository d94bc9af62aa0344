#!/usr/bin/env bash
# Installs the dependencies, builds the kelvarin executable and runs its main job: one bare
# single-shard node in the foreground, on the loopback address, over a default data directory.
# KELVARIN_DATA_DIR and KELVARIN_LISTEN choose others; Ctrl-C stops the node.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
data_dir="${KELVARIN_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kelvarin}"
listen="${KELVARIN_LISTEN:-127.0.0.1:50051}"
mkdir -p -m 0700 "$data_dir"
echo "kelvarin: data in $data_dir; try: /usr/bin/python3 scripts/cypher.py --addr $listen 'MATCH (n) RETURN count(n) AS nodes'"
exec "${KELVARIN_BUILD_DIR:-build}/app/kelvarin" serve --minimal --data-dir "$data_dir" --listen "$listen"
