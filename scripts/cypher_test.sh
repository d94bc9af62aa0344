#!/usr/bin/env bash
# The README's first query, end to end: a real node on a free loopback port, scripts/cypher.py
# writing and then reading a node, a parse error reported with its line and column, and a restart
# on the same data directory keeping the write.
set -euo pipefail
kelvarin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
node_pid=""
cleanup() { [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
# A free port below the ephemeral range: one that bind(0) handed out and that was closed again
# could be taken by another test's server or client before the node binds it.
port="$(/usr/bin/python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000 if low > 10001 else 0):
    port = random.randint(10000, low - 1)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
else:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])
PY
)"
addr="127.0.0.1:$port"
cypher() { /usr/bin/python3 "$here/cypher.py" --addr "$addr" "$@"; }
starts=0
# Each start writes its own log: waiting on one shared log would find the previous run's listening
# line at once, and the client would call before the restarted node has bound its port.
start() {
  starts=$((starts + 1))
  local log="$dir/node-$starts.log"
  "$kelvarin" serve --minimal --data-dir "$dir/data" --listen "$addr" --no-ui >"$log" 2>&1 &
  node_pid=$!
  for _ in $(seq 1 200); do
    grep -q "listening on $addr" "$log" && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}
start
id="$(cat /proc/sys/kernel/random/uuid)"
out="$(cypher 'CREATE (p:Person {uuid: $id, name: $name}) RETURN p.name AS name' id="$id" name=Ada)"
grep -q '"Ada"' <<<"$out"
if cypher $'MATCH (p)\nRETURN p,,' 2>"$dir/err"; then
  echo "a script that does not parse was answered" >&2; exit 1
fi
grep -q '^INVALID_ARGUMENT: line 2, col ' "$dir/err"
kill -TERM "$node_pid"; wait "$node_pid" || true; node_pid=""
start
out="$(cypher 'MATCH (p:Person) RETURN p.uuid AS id')"
grep -q "\"$id\"" <<<"$out"
echo ok
