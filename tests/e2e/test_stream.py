"""A phone streams the synthetic screen of the real quillmar-host and drives its input.

The phone (phone.py) is independent of the host: Python, aiortc and PyNaCl. Its device is written
into devices.json before the host starts, as an earlier pairing would have left it; the pairing
URI that pins the host's certificate and key comes from `quillmar-host pair --json`.
"""
import asyncio
import json
import shutil
import tempfile
import unittest

from harness import Host, paired_device, run_cli, wait_until, write_devices
from phone import Phone

RUN = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", "0"]
DEVICE_ID = "33333333-3333-4333-8333-333333333333"
MIN_FRAMES = 60
HID_A = 0x70004  # "a": usage 4 of the keyboard page (7)


class SyntheticStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qm-e2e-")
        cls.key, record = paired_device(DEVICE_ID, "Phone")
        write_devices(cls.home, [record])
        # Refused answers and candidates are logged at debug level.
        cls.host = Host(RUN, home=cls.home, env={"QUILLMAR_LOG": "info,quillmar_host::session=debug"})
        if cls.host.wait_ready() is None:
            raise RuntimeError(cls.host.stderr())
        code, out, err = run_cli(["pair", "--json"], cls.home)
        if code != 0:
            raise RuntimeError(err)
        cls.pair_uri = json.loads(out)["uri"]

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def counters(self):
        code, out, err = run_cli(["stats"], self.home)
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def test_stream_input_and_a_second_start(self):
        asyncio.run(self.stream_input_and_a_second_start())

    async def stream_input_and_a_second_start(self):
        before = await asyncio.get_running_loop().run_in_executor(None, self.counters)
        phone = await Phone.connect(self.pair_uri, self.key, DEVICE_ID)
        try:
            self.assertEqual(phone.ok["perms"], ["view", "control"])
            stream = await phone.start_stream(max_w=640, max_h=360, fps=30, kbps=2000)
            announced = await phone.next("stream", 20)
            self.assertEqual(announced, {"t": "stream", "display": 1, "w": 640, "h": 360,
                                         "fps": 30})
            await stream.wait_frames(MIN_FRAMES)
            self.assertEqual(stream.sizes, {(640, 360)})
            pairs = list(zip(stream.indices, stream.indices[1:]))
            self.assertTrue(all(b > a for a, b in pairs), stream.indices)

            await stream.wait_open()
            # The cursor starts in the middle of the virtual display.
            await stream.wait_ctl(lambda m: m["t"] == "cursor" and m["v"], what="a cursor")
            stats = await stream.wait_ctl(lambda m: m["t"] == "stats" and m["fps"] > 0,
                                          what="stats with frames")
            self.assertEqual((stats["w"], stats["h"]), (640, 360))

            stream.send("ptr", {"t": "m", "x": 0.25, "y": 0.5})
            moved = await stream.wait_ctl(
                lambda m: m["t"] == "cursor" and m["x"] == 0.25 and m["y"] == 0.5,
                what="the cursor where the pointer moved it")
            self.assertTrue(moved["v"])
            stream.send("input", {"t": "k", "hid": HID_A, "d": True})
            stream.send("input", {"t": "k", "hid": HID_A, "d": False})
            stream.send("ctl", {"t": "keyframe"})

            loop = asyncio.get_running_loop()

            def counted():
                after = self.counters()
                return (after["mouseMoves"] > before["mouseMoves"]
                        and after["keys"] >= before["keys"] + 1
                        and after["keyUps"] >= before["keyUps"] + 1)

            for _ in range(100):
                if await loop.run_in_executor(None, counted):
                    break
                await asyncio.sleep(0.1)
            else:
                self.fail(f"counters did not move: {before} -> {self.counters()}")

            # A second "start" in the same session replaces the stream; this time the phone's
            # candidates follow the answer in "ice" messages.
            first_last = stream.indices[-1]
            second = await phone.start_stream(max_w=320, max_h=180, fps=30, kbps=1000,
                                              trickle=True)
            self.assertTrue(second.trickled)
            await stream.close()
            announced = await phone.next("stream", 20)
            self.assertEqual((announced["w"], announced["h"]), (320, 180))
            await second.wait_frames(MIN_FRAMES // 2)
            self.assertEqual(second.sizes, {(320, 180)})
            pairs = list(zip(second.indices, second.indices[1:]))
            self.assertTrue(all(b > a for a, b in pairs), second.indices)
            # A new pipeline draws its pattern from frame 0 again.
            self.assertLess(second.indices[0], first_last)
            await second.close()
        finally:
            await phone.close()
        starts = [e for e in self.host.audit_events() if e["ev"] == "stream_start"]
        self.assertEqual([(e["w"], e["h"], e["fps"], e["display"]) for e in starts],
                         [(640, 360, 30, 1), (320, 180, 30, 1)])
        self.assertIn("webrtc connected", self.host.stderr())
        self.assertNotIn("remote candidate refused", self.host.stderr())
        # The host stops cleanly after its streams, with nothing left for the sanitizers.
        self.assertTrue(wait_until(lambda: "session ended" in self.host.stderr()))
        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        self.assertNotIn("Sanitizer", self.host.stderr())


if __name__ == "__main__":
    unittest.main()


class QuitWhileStreaming(unittest.TestCase):
    def test_a_stopping_host_says_host_quit_and_exits_cleanly(self):
        home = tempfile.mkdtemp(prefix="qm-e2e-")
        key, record = paired_device(DEVICE_ID, "Phone")
        write_devices(home, [record])
        try:
            with Host(RUN, home=home) as host:
                self.assertIsNotNone(host.wait_ready(), host.stderr())
                code, out, err = run_cli(["pair", "--json"], home)
                self.assertEqual(code, 0, err)
                asyncio.run(self.quit_while_streaming(host, json.loads(out)["uri"], key))
                self.assertNotIn("Sanitizer", host.stderr())
        finally:
            shutil.rmtree(home, ignore_errors=True)

    async def quit_while_streaming(self, host, pair_uri, key):
        phone = await Phone.connect(pair_uri, key, DEVICE_ID)
        stream = await phone.start_stream(max_w=320, max_h=180, fps=30, kbps=1000)
        await stream.wait_frames(10)
        code = await asyncio.get_running_loop().run_in_executor(None, host.stop)
        self.assertEqual(code, 0, host.stderr())
        self.assertEqual(await phone.next("bye"), {"t": "bye", "reason": "host_quit"})
        await stream.close()
        await phone.close()
