"""Headless Chromium as the phone: it signs in over the WebSocket with a WebCrypto Ed25519 key,
answers the host's offer with RTCPeerConnection, decodes the stream and drives the pointer on
"ptr". One browser serves every test of this file; each test has a host of its own."""
import shutil
import tempfile
import unittest
import uuid

from chromium_phone import ChromiumPhone
from harness import Host, paired_device, wait_until, write_devices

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
        offer = self.phone.wait_for(
            lambda r: r["ev"] == "ws" and r["msg"]["t"] in ("offer", "error"), 15,
            "the answer to start", since)["msg"]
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

    def test_signs_in_decodes_the_test_pattern_and_sees_the_cursor_move(self):
        host = self.start_host("--synthetic")
        since = self.sign_in_and_stream(host)

        stream = self.phone.host_message("stream", since)
        self.assertEqual((stream["w"], stream["h"], stream["fps"]), (640, 360, 30))
        stats = self.phone.decoded(since, MIN_FRAMES)
        self.assertEqual((stats["frameWidth"], stats["frameHeight"]), (640, 360))
        # The barcode of every frame shown names a later frame than the one before it. The page
        # reads the barcode off the video element when its frame callback runs; frames are shown
        # as they arrive, so on a loaded machine the next one can already be up and is then read
        # twice (the one before it not at all). A repeat is that reading; an older frame after a
        # newer one would be a fault. A busy machine runs the callback late, so the readings are
        # awaited on their own.
        def readings():
            indices = [f["index"] for f in self.phone.frames(since) if f["index"] is not None]
            return indices, [i for k, i in enumerate(indices) if k == 0 or i != indices[k - 1]]

        self.phone.wait_for(lambda r: r["ev"] == "stats" and len(readings()[1]) >= MIN_FRAMES // 2,
                            15, f"{MIN_FRAMES // 2} frames read off the video element", since)
        indices, shown = readings()
        self.assertTrue(all(b > a for a, b in zip(shown, shown[1:])), indices)

        self.phone.wait_for(lambda r: r["ev"] == "channel_open" and r["label"] == "ctl", 10,
                            "the ctl channel to open", since)
        moved = self.move_pointer(0.25, 0.75)
        cursor = self.phone.ctl_message(
            lambda m: m["t"] == "cursor" and abs(m["x"] - 0.25) <= NEAR
            and abs(m["y"] - 0.75) <= NEAR, moved, what="a cursor at (0.25, 0.75)")
        self.assertIs(cursor["v"], True)
        moved = self.move_pointer(0.6, 0.1)
        self.phone.ctl_message(
            lambda m: m["t"] == "cursor" and abs(m["x"] - 0.6) <= NEAR
            and abs(m["y"] - 0.1) <= NEAR, moved, what="a cursor at (0.6, 0.1)")

    def test_on_the_virtual_screen_the_drawn_cursor_goes_where_ptr_sent_it(self):
        host = self.start_host()
        since = self.sign_in_and_stream(host)
        stream = self.phone.host_message("stream", since)
        self.assertEqual((stream["display"], stream["w"], stream["h"]), (1, 640, 360))
        self.phone.decoded(since, 10)
        self.phone.wait_for(lambda r: r["ev"] == "channel_open" and r["label"] == "ptr", 10,
                            "the ptr channel to open", since)
        self.phone.command("watch_cursor", on=True)
        for x, y in ((0.25, 0.3), (0.7, 0.8)):
            moved = self.move_pointer(x, y)
            drawn = self.phone.wait_for(
                lambda r: r["ev"] == "drawn_cursor" and r["cursor"] is not None
                and abs(r["cursor"]["x"] - x) <= NEAR_DRAWN
                and abs(r["cursor"]["y"] - y) <= NEAR_DRAWN, 10,
                f"the cursor drawn at ({x}, {y})", moved)
            self.assertEqual((drawn["w"], drawn["h"]), (640, 360))
        self.phone.command("watch_cursor", on=False)


if __name__ == "__main__":
    unittest.main()
