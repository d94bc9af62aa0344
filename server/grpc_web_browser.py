"""Headless Chromium calling the node with fetch from a page served on another loopback port.

Usage: grpc_web_browser.py NODE_HOST:PORT CHROMIUM WORK_DIR

The page runs two gRPC-Web calls of LogService.GetLogs (text and binary form) and posts what it saw
back to the page server. Loaded from a loopback origin both calls must succeed; loaded from
"evil.test" (resolved to 127.0.0.1 inside the browser only, so the origin is not a loopback one)
both must be refused by the browser. Prints one line per origin and exits non-zero on a mismatch.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading

PAGE = r"""<!doctype html>
<html><body><script>
const node = "http://%(node)s/kelvarin.v1.LogService/GetLogs";
// GetLogsRequest{cursor: "browser"}: field 2, length-delimited.
const message = new Uint8Array([0x12, 7, ...new TextEncoder().encode("browser")]);
function frame(msg) {
  const f = new Uint8Array(5 + msg.length);
  f[0] = 0; new DataView(f.buffer).setUint32(1, msg.length); f.set(msg, 5);
  return f;
}
function parse(bytes) {
  let pos = 0, messages = [], trailers = {};
  while (pos + 5 <= bytes.length) {
    const flag = bytes[pos];
    const len = new DataView(bytes.buffer, bytes.byteOffset + pos + 1, 4).getUint32(0);
    const payload = bytes.slice(pos + 5, pos + 5 + len);
    pos += 5 + len;
    if (flag & 0x80) {
      for (const line of new TextDecoder().decode(payload).split("\r\n")) {
        const i = line.indexOf(":");
        if (i > 0) trailers[line.slice(0, i)] = line.slice(i + 1).trim();
      }
    } else {
      messages.push(payload);
    }
  }
  return {messages, trailers};
}
async function call(text) {
  try {
    const f = frame(message);
    const body = text ? btoa(String.fromCharCode(...f)) : f;
    const resp = await fetch(node, {
      method: "POST",
      headers: {"content-type": text ? "application/grpc-web-text" : "application/grpc-web+proto",
                "x-grpc-web": "1"},
      body,
    });
    let bytes;
    if (text) {
      const b = atob(await resp.text());
      bytes = Uint8Array.from(b, c => c.charCodeAt(0));
    } else {
      bytes = new Uint8Array(await resp.arrayBuffer());
    }
    const r = parse(bytes);
    const echoed = r.messages.length == 1 &&
        new TextDecoder().decode(r.messages[0]).includes("browser");
    return {ok: true, http: resp.status, status: r.trailers["grpc-status"], echoed};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}
(async () => {
  const result = {text: await call(true), binary: await call(false)};
  await fetch("/result", {method: "POST", body: JSON.stringify(result)});
})();
</script></body></html>
"""


class Page(http.server.BaseHTTPRequestHandler):
    result = None
    done = threading.Event()
    node = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = (PAGE % {"node": Page.node}).encode()
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("content-length", "0"))
        Page.result = json.loads(self.rfile.read(n))
        self.send_response(204)
        self.end_headers()
        Page.done.set()


def visit(chromium, work_dir, url, tag):
    Page.result = None
    Page.done.clear()
    log = open("%s/chromium-%s.log" % (work_dir, tag), "w")
    profile = "%s/profile-%s" % (work_dir, tag)
    proc = subprocess.Popen(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-background-networking", "--disable-extensions",
         "--disable-dev-shm-usage", "--user-data-dir=" + profile,
         "--host-resolver-rules=MAP evil.test 127.0.0.1", url],
        stdout=log, stderr=log)
    try:
        if not Page.done.wait(90):
            print("FAIL: no result from the page at " + url)
            sys.exit(1)
    finally:
        proc.kill()
        proc.wait()
        remove_singleton_dir(profile)
    return Page.result


def remove_singleton_dir(profile):
    # The browser keeps its single-instance socket in a directory of its own under the system
    # temp dir, linked from the profile, and does not remove it when killed (nor when terminated
    # in headless mode). The profile's link names exactly this browser's directory, never one of
    # another browser running at the same time.
    try:
        target = os.readlink(os.path.join(profile, "SingletonSocket"))
    except OSError:
        return
    socket_dir = os.path.dirname(target)
    if os.path.basename(socket_dir).startswith("org.chromium.Chromium."):
        shutil.rmtree(socket_dir, ignore_errors=True)


def main():
    node, chromium, work_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    Page.node = node
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    allowed = visit(chromium, work_dir, "http://127.0.0.1:%d/" % port, "loopback")
    for form in ("text", "binary"):
        r = allowed[form]
        if not (r.get("ok") and r.get("http") == 200 and r.get("status") == "0" and r.get("echoed")):
            print("FAIL: loopback origin, %s form: %s" % (form, json.dumps(r)))
            sys.exit(1)
    print("loopback origin: allowed")

    refused = visit(chromium, work_dir, "http://evil.test:%d/" % port, "foreign")
    for form in ("text", "binary"):
        r = refused[form]
        if r.get("ok"):
            print("FAIL: foreign origin reached the node, %s form: %s" % (form, json.dumps(r)))
            sys.exit(1)
    print("foreign origin: refused")
    server.shutdown()


if __name__ == "__main__":
    main()
