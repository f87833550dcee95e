"""A phone streams the synthetic screen of the real quillmar-host and drives its input.

The phone (phone.py) is independent of the host: Python, aiortc and PyNaCl. Its device is written
into devices.json before the host starts, as an earlier pairing would have left it; the pairing
URI that pins the host's certificate and key comes from `quillmar-host pair --json`.
"""
import asyncio
import json
import shutil
import tempfile
import time
import unittest

from harness import (Host, host_with_paired_phone, paired_device, pairing_uri, phone_client,
                     run_cli, wait_until, write_devices)
from phone import Phone

RUN = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", "0"]
DEVICE_ID = "33333333-3333-4333-8333-333333333333"
MIN_FRAMES = 60
HID_A = 0x70004  # "a": usage 4 of the keyboard page (7)
RTP_HZ = 90000


class PairedPhone(unittest.TestCase):
    """A host of its own for the tests of a class, with the phone's device paired."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qm-e2e-")
        cls.key, record = paired_device(DEVICE_ID, "Phone")
        write_devices(cls.home, [record])
        # Refused answers and candidates are logged at debug level.
        # The keyframe decisions too: a request taken as answered says why when a check fails.
        cls.host = Host(RUN, home=cls.home,
                        env={"QUILLMAR_LOG": "info,quillmar_host::session=debug,"
                                             "quillmar_rtc::dispatch=debug"})
        if cls.host.wait_ready() is None:
            raise RuntimeError(cls.host.stderr())
        cls.pair_uri = pairing_uri(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def counters(self):
        code, out, err = run_cli(["stats"], self.home)
        self.assertEqual(code, 0, err)
        return json.loads(out)


class SyntheticStream(PairedPhone):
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


class Keyframes(PairedPhone):
    """A phone that asks once for a keyframe gets one."""

    def test_keyframe_requests_right_after_a_keyframe_are_answered(self):
        asyncio.run(self.keyframe_requests_right_after_a_keyframe_are_answered())

    async def keyframe_requests_right_after_a_keyframe_are_answered(self):
        # aiortc asks once for a keyframe after a loss it cannot mend, and never again. A request
        # that follows a decoded keyframe by 10 ms left the phone after that keyframe arrived, so
        # the keyframe does not answer it; nor may the merge of the request that keyframe
        # answered lose it. Unanswered, the next keyframe is the periodic one, 10 s of stream
        # time later. Stream time (the frames' own timestamps) keeps this independent of load.
        phone = await Phone.connect(self.pair_uri, self.key, DEVICE_ID)
        stream = None
        try:
            stream = await phone.start_stream(max_w=640, max_h=360, fps=30, kbps=2000)
            # In the stream's first second (no round trip measured yet), then once the phone's
            # reports have given one, after a keyframe the phone asked for itself.
            for phase in ("first", "later"):
                if phase == "later":
                    await stream.wait(lambda: stream.decoded[-1][1] - stream.decoded[0][1]
                                      >= 3 * RTP_HZ, 60, "3 s of stream")
                    before = len(stream.decoded)
                    await stream.picture_loss()
                else:
                    before = 0
                await stream.wait(lambda: stream.keyframes(before), 60, f"a keyframe ({phase})")
                key = stream.keyframes(before)[0]
                arrived, key_pts, _ = stream.decoded[key]
                await asyncio.sleep(max(0.0, arrived + 0.010 - time.monotonic()))
                await stream.picture_loss()
                await stream.wait(lambda: stream.keyframes(key + 1), 60,
                                  f"the keyframe answering the request ({phase})")
                answer = stream.decoded[stream.keyframes(key + 1)[0]][1]
                self.assertLess(answer - key_pts, 5 * RTP_HZ,
                                f"{phase}; the host's keyframe lines and stats:\n" + "".join(
                                    l for l in self.host.stderr().splitlines(keepends=True)
                                    if "keyframe" in l or "rtc stats" in l))
        finally:
            # A stream left open on a failed check keeps the interpreter from exiting.
            if stream is not None:
                await stream.close()
            await phone.close()


class QuitWhileStreaming(unittest.TestCase):
    def test_a_stopping_host_says_host_quit_and_exits_cleanly(self):
        with host_with_paired_phone(RUN, DEVICE_ID) as (host, pair_uri, key):
            asyncio.run(self.quit_while_streaming(host, pair_uri, key))
            self.assertNotIn("Sanitizer", host.stderr())

    async def quit_while_streaming(self, host, pair_uri, key):
        phone = await Phone.connect(pair_uri, key, DEVICE_ID)
        stream = await phone.start_stream(max_w=320, max_h=180, fps=30, kbps=1000)
        await stream.wait_frames(10)
        code = await asyncio.get_running_loop().run_in_executor(None, host.stop)
        self.assertEqual(code, 0, host.stderr())
        self.assertEqual(await phone.next("bye"), {"t": "bye", "reason": "host_quit"})
        await stream.close()
        await phone.close()
        # The session's end is on record before the host's own.
        events = host.audit_events()
        self.assertEqual([(e["session"], e["reason"]) for e in events if e["ev"] == "session_end"],
                         [(phone.session, "host_quit")], events)
        self.assertEqual(events[-1]["ev"], "agent_stop")


class UnlockAsThePhoneLeaves(unittest.TestCase):
    """A phone asks on "ctl" for the password to be typed into the locked screen and leaves
    100 ms later, while the host is still waking the display: with a bye, by closing its
    WebSocket, or by starting a new stream. The password is typed before the session (or the
    stream) ends, the audit log has the unlock before that end, and the phone, whose data channel
    is still up, gets its result."""

    LEAVE_AFTER = 0.1  # the phone's own pace, not a wait for the host

    def test_bye_close_and_a_new_start(self):
        home = tempfile.mkdtemp(prefix="qm-e2e-")
        key, record = paired_device(DEVICE_ID, "Phone",
                                    perms=("view", "control", "power", "unlock"))
        write_devices(home, [record])
        try:
            code, out, err = run_cli(["unlock-password", "set"], home,
                                     stdin=b"correct horse\r\n\r\n")
            self.assertEqual(code, 0, err)
            with Host(RUN, home=home) as host:
                self.assertIsNotNone(host.wait_ready(), host.stderr())
                asyncio.run(self.three_ways_to_leave(host, pairing_uri(home), key))
                self.assertEqual(host.stop(), 0, host.stderr())
                self.assertNotIn("Sanitizer", host.stderr())
        finally:
            shutil.rmtree(home, ignore_errors=True)

    async def three_ways_to_leave(self, host, pair_uri, key):
        loop = asyncio.get_running_loop()
        ts = 0
        for way in ("bye", "close", "start"):
            with self.subTest(way=way):
                phone = await Phone.connect(pair_uri, key, DEVICE_ID)
                stream = await phone.start_stream(max_w=320, max_h=180, fps=15, kbps=500)
                await stream.wait_open()
                await phone.send({"t": "power", "op": "lock"})
                self.assertEqual(await phone.next("result"),
                                 {"t": "result", "of": "power", "ok": True})
                ts = max(int(time.time()), ts + 1)  # a stamp is taken once per device
                text = f"quillmar-unlock|{phone.session}|{ts}".encode()
                sig = phone_client().b64e(key.sign(text).signature)
                stream.send("ctl", {"t": "unlock", "ts": ts, "sig": sig})
                await asyncio.sleep(self.LEAVE_AFTER)
                second = None
                if way == "bye":
                    await phone.send({"t": "bye", "reason": "other"})
                elif way == "close":
                    await phone.ws.close()
                else:
                    second = await phone.start_stream(max_w=320, max_h=180, fps=15, kbps=500)
                result = await stream.wait_ctl(lambda m: m["t"] == "result", what="the result")
                self.assertEqual(result, {"t": "result", "of": "unlock", "ok": True})
                await stream.close()
                if second is not None:
                    await second.close()
                await phone.close()

                def ended():
                    return any(e["ev"] == "session_end" and e["session"] == phone.session
                               for e in host.audit_events())
                self.assertTrue(await loop.run_in_executor(None, wait_until, ended),
                                host.stderr())
                mine = [e for e in host.audit_events() if e.get("session") == phone.session]
                kinds = [e["ev"] for e in mine]
                unlock = kinds.index("unlock")
                self.assertEqual(mine[unlock]["outcome"], "typed")
                self.assertLess(unlock, kinds.index("session_end"), kinds)
                if way == "start":
                    # Typed before the first stream made way for the second.
                    starts = [i for i, k in enumerate(kinds) if k == "stream_start"]
                    self.assertEqual(len(starts), 2, kinds)
                    self.assertLess(unlock, starts[1], kinds)


if __name__ == "__main__":
    unittest.main()
