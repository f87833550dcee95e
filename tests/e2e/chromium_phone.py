"""Headless Chromium as a paired phone (the page chromium_phone.html), driven from a test.

The test serves the page on loopback, hands it commands and waits on what it reports: host
messages on the WebSocket, "ctl" messages, connection states, the decoder's counters and, per
decoded frame, the frame index read from the synthetic pattern's barcode and the instant it was
decoded on the test's monotonic clock (milliseconds). One browser serves any number of sessions
in turn, so a test file starts it once.
"""
import hashlib
import json
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chromium import Chromium, PageHandler, PageServer  # noqa: E402
from harness import phone_client  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chromium_phone.html")

b64url = phone_client().b64e


def device_jwk(signing_key):
    """The device's PyNaCl signing key as the private JWK that WebCrypto imports."""
    return {"kty": "OKP", "crv": "Ed25519", "d": b64url(bytes(signing_key)),
            "x": b64url(bytes(signing_key.verify_key)), "ext": True}


def cert_hash(data_dir):
    """The hash a phone pins for the host's TLS certificate: base64url SHA-256 of its DER."""
    with open(os.path.join(data_dir, "tls-cert.der"), "rb") as f:
        return b64url(hashlib.sha256(f.read()).digest())


class PhoneTimeout(AssertionError):
    pass


class _Server(PageServer):
    def __init__(self, phone):
        self.phone = phone
        super().__init__(_Handler)


class _Handler(PageHandler):

    def do_GET(self):
        phone = self.server.phone
        if self.path == "/":
            with open(PAGE, "rb") as f:
                self.reply(f.read(), "text/html; charset=utf-8")
        elif self.path == "/cmd":
            try:
                cmd = phone.commands.get(timeout=20)
            except queue.Empty:
                cmd = {}
            self.reply(json.dumps(cmd), "application/json")
        elif self.path == "/time":
            self.reply(repr(time.monotonic() * 1000))
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/report":
            self.server.phone._add(json.loads(body))
        self.reply("ok")


class ChromiumPhone:
    """One headless Chromium running the phone page."""

    def __init__(self, tmp):
        self.commands = queue.Queue()
        self.reports = []
        self.cond = threading.Condition()
        self.next_id = 0
        self.server = _Server(self)
        # The host's certificate is self-signed; a real phone pins its hash instead.
        self.browser = Chromium(self.server.url, tmp, extra=["--ignore-certificate-errors"])
        self.wait_for(lambda r: r["ev"] == "page_ready", 30, "the page to load")
        self.command("sync")

    def _add(self, rep):
        with self.cond:
            self.reports.append(rep)
            self.cond.notify_all()

    def mark(self):
        """A position in the report list: later waits can look only at what came after it."""
        with self.cond:
            return len(self.reports)

    def wait_for(self, predicate, timeout, what, since=0):
        """The first report at or after `since` that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for rep in self.reports[since:]:
                    if predicate(rep):
                        return rep
                left = deadline - time.monotonic()
                if left <= 0 or self.browser.exited() is not None:
                    break
                self.cond.wait(min(left, 0.5))
        errors = [r for r in self.reports if r["ev"] == "error"]
        raise PhoneTimeout(f"no report of {what} within {timeout} s; page errors {errors[-5:]}; "
                           f"last reports {self.reports[-8:]}; {self.browser.stderr_tail()}")

    def command(self, op, timeout=15, **args):
        """Runs one command in the page and waits until the page has carried it out."""
        self.next_id += 1
        cid = self.next_id
        since = self.mark()
        self.commands.put(dict(args, op=op, id=cid))
        rep = self.wait_for(lambda r: r.get("id") == cid and r["ev"] in ("done", "error"),
                            timeout, f"command {op}", since)
        if rep["ev"] == "error":
            raise AssertionError(f"the page failed {op}: {rep['error']}")
        return since

    def host_message(self, t, since, timeout=15):
        """The next message of type `t` the host sent on the WebSocket."""
        return self.wait_for(lambda r: r["ev"] == "ws" and r["msg"]["t"] == t, timeout,
                             f"a host {t!r}", since)["msg"]

    def ctl_message(self, predicate, since, timeout=15, what="a ctl message"):
        return self.wait_for(lambda r: r["ev"] == "ctl" and predicate(r["msg"]), timeout, what,
                             since)["msg"]

    def frames(self, since=0):
        """Every frame the page decoded after `since`: dicts with index, at, w, h."""
        with self.cond:
            reps = self.reports[since:]
        return [f for r in reps if r["ev"] == "stats" for f in r["frames"]]

    def decoded(self, since, count, timeout=15):
        """Waits until the decoder's counter reaches `count`; returns the stats record."""
        return self.wait_for(lambda r: r["ev"] == "stats"
                             and (r["stats"].get("framesDecoded") or 0) >= count, timeout,
                             f"{count} decoded frames", since)["stats"]

    def marks(self, since=0):
        """The page's named instants (ws_open, ok, answer, connected, first_frame, ...)."""
        with self.cond:
            return {r["name"]: r["t"] for r in self.reports[since:] if r["ev"] == "mark"}

    def authenticate(self, port, device_id, signing_key, data_dir, start=None):
        """Connects and signs in; returns the host's answer ("ok" or "error") and the report
        mark taken before the connection. With `start` (the members of a "start" message) the
        page asks for the stream as soon as it is signed in."""
        since = self.command("connect", url=f"wss://127.0.0.1:{port}/v1/ws",
                             deviceId=device_id, jwk=device_jwk(signing_key),
                             certHash=cert_hash(data_dir), start=start)
        answer = self.wait_for(lambda r: r["ev"] == "ws" and r["msg"]["t"] in ("ok", "error"),
                               15, "the answer to auth", since)["msg"]
        return answer, since

    def close(self):
        self.browser.stop()
        self.server.close()
