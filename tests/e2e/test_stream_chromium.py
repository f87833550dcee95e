"""Headless Chromium as the phone: it signs in over the WebSocket with a WebCrypto Ed25519 key,
answers the host's offer with RTCPeerConnection, decodes the stream and drives the pointer on
"ptr". One browser serves every test of this file; each test has a host of its own."""
import os
import shutil
import tempfile
import unittest
import uuid

from chromium_phone import ChromiumPhone
from harness import Host, add_device, wait_until

RUN = ["run", "--no-tray", "--no-mdns", "--no-notify", "--listen", "127.0.0.1", "--port", "0"]
START = {"display": 1, "maxW": 640, "maxH": 360, "fps": 30, "kbps": 2000}
MIN_FRAMES = 60
# A normalised position survives the host's rounding to 4 decimals and the display's whole points.
NEAR = 0.002
# The drawn cursor is read back from decoded pixels of a 640-pixel-wide frame: a few pixels.
NEAR_DRAWN = 0.01


class ChromiumPhoneStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-e2e-chromium-")
        cls.phone = ChromiumPhone(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.phone.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-e2e-", dir=self.tmp)
        self.device_id = str(uuid.uuid4())
        self.key, record = paired_device(self.device_id, "Phone")
        write_devices(self.home, [record])

    def tearDown(self):
        self.phone.command("close")

    def start_host(self, *extra):
        host = Host(RUN + list(extra), home=self.home)
        self.addCleanup(host.close)
        self.assertIsNotNone(host.wait_ready(), host.stderr())
        return host

    def sign_in_and_stream(self, host):
        """Signs in, starts a stream and waits until the page is connected; returns the report
        mark taken before the start."""
        ok, _ = self.phone.authenticate(host.port, self.device_id, self.key, host.data_dir())
        self.assertEqual(ok["t"], "ok", host.stderr())
        self.assertEqual(ok["perms"], ["view", "control"])
        since = self.phone.command("start", **START)
        offer = self.phone.wait_for(lambda r: r["ev"] == "ws" and r["msg"]["t"] in ("offer", "error"),
                                    15, "the answer to start", since)["msg"]
        self.assertEqual(offer["t"], "offer", host.stderr())
        self.assertIn("m=video", offer["sdp"])
        self.phone.wait_for(lambda r: r["ev"] == "pc_state" and r["state"] == "connected", 15,
                            "the peer connection to connect", since)
        return since

    def move_pointer(self, x, y):
        return self.phone.command("ptr", msg={"t": "m", "x": x, "y": y})

    def test_signs_in_with_its_webcrypto_key(self):
        host = self.start_host("--synthetic")
        ok, _ = self.phone.authenticate(host.port, self.device_id, self.key, host.data_dir())
        self.assertEqual(ok["t"], "ok", host.stderr())
        self.assertEqual(ok["perms"], ["view", "control"])
        self.assertTrue(wait_until(lambda: any(
            e["ev"] == "auth_ok" and e.get("device_id") == self.device_id
            for e in host.audit_events())), host.audit_events())

    def test_a_key_the_host_does_not_know_is_refused(self):
        import nacl.signing

        host = self.start_host("--synthetic")
        stranger = nacl.signing.SigningKey.generate()
        answer, _ = self.phone.authenticate(host.port, self.device_id, stranger, host.data_dir())
        self.assertEqual(answer, {"t": "error", "code": "unauthorized"})


if __name__ == "__main__":
    unittest.main()
