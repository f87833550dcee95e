"""The host with its menu bar, paired by a person at the machine.

The menu bar runs on the AppKit model without a terminal, so it draws nowhere; the test is the
person in front of it through the host's person driver (a socket that a build configured with
QUILLMAR_PERSON_DRIVER=ON opens when the environment variable QUILLMAR_PERSON_DRIVER names it): it reads the pairing code's QR image off the window, types
the code the approval window shows and clicks Approve as a person's hand would. An independent
client, written from the protocol's texts, is the phone.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import HAS_PERSON_DRIVER, NO_PERSON_DRIVER, Host, run_cli, wait_until

RUN = ["run", "--synthetic", "--no-mdns", "--listen", "127.0.0.1", "--port", "0"]
PAIR_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host",
                           "server", "tests", "data", "pair_client.py")


class Driver:
    """One connection to the person driver: a JSON request per line, a JSON reply per line."""

    def __init__(self, path, timeout=30.0):
        self.sock = None
        # The socket's file appears when it is bound, a moment before it listens: until then a
        # connection is refused.
        if not wait_until(lambda: self._connect(path, timeout), timeout):
            raise AssertionError("the person driver never opened its socket (was the host built "
                                 "with -DQUILLMAR_PERSON_DRIVER=ON?)")
        self.stream = self.sock.makefile("rwb")

    def _connect(self, path, timeout):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        try:
            sock.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            return False
        self.sock = sock
        return True

    def ask(self, **request):
        self.stream.write((json.dumps(request) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def must(self, **request):
        reply = self.ask(**request)
        if not reply.get("ok"):
            raise AssertionError(f"{request} -> {reply}")
        return reply

    def wait_window(self, text, timeout_ms=20000):
        return self.must(op="wait_window", text=text, timeout_ms=timeout_ms)["window"]

    def close(self):
        self.stream.close()
        self.sock.close()


def png(width, height, gray_rows):
    """A grayscale PNG of the rows (bytes per row)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + bytes(row) for row in gray_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_qr(window, workdir):
    """What zbarimg reads from the QR image the window shows, drawn from its fill operations."""
    image = next(e for e in window["elements"] if e["kind"] == "image")
    side = int(round(image["frame"][2]))
    pixels = [bytearray(b"\xff" * side) for _ in range(side)]
    for op in image["image"]:
        x, y, w, h = (int(round(v)) for v in op["rect"])
        shade = int(round(255 * op["color"][0]))
        for row in range(max(y, 0), min(y + h, side)):
            pixels[row][max(x, 0):min(x + w, side)] = bytes([shade]) * (min(x + w, side) - max(x, 0))
    path = os.path.join(workdir, "qr.png")
    with open(path, "wb") as f:
        f.write(png(side, side, pixels))
    done = subprocess.run(["/usr/bin/zbarimg", "--quiet", "--raw", "-Sbinary", path],
                          capture_output=True, timeout=30)
    return done.stdout.decode().rstrip("\n")


def element(window, kind=None, text=None):
    return next(e for e in window["elements"]
                if (kind is None or e["kind"] == kind) and (text is None or e["text"] == text))


def start_client(uri, *extra):
    return subprocess.Popen(["/usr/bin/python3", PAIR_CLIENT, uri, *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@unittest.skipUnless(HAS_PERSON_DRIVER, NO_PERSON_DRIVER)
@unittest.skipUnless(os.path.exists("/usr/bin/zbarimg"), "zbarimg reads the QR image")
class MenuBarHost(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="qm-tray-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.sock = os.path.join(self.workdir, "person.sock")
        self.host = Host(RUN, env={"QUILLMAR_PERSON_DRIVER": self.sock})
        self.addCleanup(self.host.close)
        self.assertIsNotNone(self.host.wait_ready(), self.host.stderr())
        self.person = Driver(self.sock)
        self.addCleanup(self.person.close)

    def pairing_request(self, uri, *extra):
        """Starts the phone and waits for its approval window: (client, window, code shown)."""
        client = start_client(uri, *extra)
        self.addCleanup(client.kill)
        window = self.person.wait_window("PAIRING REQUEST")
        self.assertEqual(element(window, text="\u201cPython phone\u201d wants to pair")["kind"],
                         "label")
        code = window["elements"][4]["text"]
        self.assertRegex(code, r"^\d{3} \d{3}$")
        return client, window, code.replace(" ", "")

    def client_result(self, client):
        out, err = client.communicate(timeout=30)
        self.assertEqual(client.returncode, 0, err.decode())
        return json.loads(out)

    def test_pair_by_approving_then_deny_by_closing_then_quit(self):
        # A fresh install opens straight into pairing.
        qr = self.person.wait_window("Pair a Device")
        uri = read_qr(qr, self.workdir)
        self.assertTrue(uri.startswith("quillmar://pair?"), uri)

        # The phone asks; the person types the code the window shows and, once Approve is
        # enabled (3 s after the window appeared), clicks it.
        client, window, code = self.pairing_request(uri)
        seen_at = time.monotonic()
        number = window["number"]
        approve = element(window, kind="button", text="Approve")
        self.assertFalse(approve["enabled"])
        self.person.must(op="activate", window=number)
        self.person.must(op="type", text=code[:3] + " " + code[3:])
        self.person.must(op="wait_element", window=number, text="Approve", enabled=True)
        # The window arms 3 s after it appeared, a moment before the test first saw it.
        self.assertGreaterEqual(time.monotonic() - seen_at, 2.5)
        self.person.must(op="click", window=number, text="Approve")
        seen = self.client_result(client)
        self.assertEqual(seen["sas"], code)
        self.assertIn("deviceId", seen)
        self.assertIn("session", seen)  # it authenticated on a new connection
        approved = [e for e in self.host.audit_events() if e["ev"] == "pair_approved"]
        self.assertEqual([e["via"] for e in approved], ["window"])
        # The code was used: its window goes.
        self.assertTrue(wait_until(lambda: self.person.ask(op="wait_window", text="Pair a Device",
                                                           timeout_ms=0).get("ok") is False))

        # With a device paired, pairing opens from the menu; closing the request's window by its
        # close box denies it.
        self.person.must(op="menu", path=["Show Pairing Code\u2026"])
        uri = read_qr(self.person.wait_window("Pair a Device"), self.workdir)
        client, window, _ = self.pairing_request(uri, "--expect-denied")
        self.person.must(op="close", window=window["number"])
        seen = self.client_result(client)
        self.assertEqual(seen["denied"], {"t": "error", "code": "pair_denied"})
        self.assertTrue(wait_until(lambda: any(
            e["ev"] == "pair_denied" and e.get("via") == "window_closed"
            for e in self.host.audit_events())))

        # quit ends the menu bar's loop and the process.
        asked = time.monotonic()
        status, out, err = run_cli(["quit"], self.host.home)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.host.wait_exit(), 0, self.host.stderr())
        took = time.monotonic() - asked
        print(f"\nquit to exit: {took * 1000:.0f} ms", flush=True)
        self.assertIn("quillmar-host stopped", self.host.stderr())

    def test_a_signal_ends_the_menu_bar_too(self):
        self.person.wait_window("Pair a Device")
        self.assertEqual(self.host.stop(signal.SIGINT), 0, self.host.stderr())
        self.assertIn("quillmar-host stopped", self.host.stderr())


if __name__ == "__main__":
    unittest.main()
