"""Headless Chromium as a test peer: one launcher for every test that drives a page in it.

The browser gets a fresh profile, no background traffic of its own (no updates, sync, pings,
safe browsing or metrics upload), loopback allowed in peer connections, and real addresses in
place of mDNS names in its ICE candidates, so that nothing leaves the machine.
"""
import http.server
import shutil
import subprocess
import tempfile
import threading

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run",
    "--allow-loopback-in-peer-connection", "--no-default-browser-check",
    "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
    "--disable-client-side-phishing-detection", "--no-pings", "--metrics-recording-only",
    "--autoplay-policy=no-user-gesture-required",
    # A page in the background must keep decoding and running its timers at full rate.
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
    # Real addresses in place of mDNS names: no multicast leaves the machine.
    "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
]


def binary():
    return shutil.which("chromium") or "/usr/bin/chromium"


class Chromium:
    """One headless Chromium showing `url`, with a profile directory of its own under `tmp`.
    `extra` adds flags (for example --ignore-certificate-errors for a self-signed peer)."""

    def __init__(self, url, tmp, extra=()):
        self.profile = tempfile.mkdtemp(dir=tmp, prefix="chromium-")
        # A file, not a pipe: a long-lived browser must never block on a full pipe.
        self.log = tempfile.TemporaryFile(dir=tmp)
        args = [binary()] + FLAGS + list(extra) + [f"--user-data-dir={self.profile}", url]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)

    def exited(self):
        """The exit status, or None while it runs."""
        return self.proc.poll()

    def stderr_tail(self, limit=2000):
        """What the browser wrote before it ended (only once it has ended)."""
        if self.proc.poll() is None:
            return ""
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-limit:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class PageServer(http.server.ThreadingHTTPServer):
    """The loopback HTTP server that gives the browser its page and takes its calls; serves on a
    thread of its own from construction on."""
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"

    def close(self):
        self.shutdown()
        self.server_close()


class PageHandler(http.server.BaseHTTPRequestHandler):
    """Base of the handlers of a PageServer: quiet, and nothing it answers is cached."""

    def log_message(self, *args):
        pass

    def reply(self, body, ctype="text/plain"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)
