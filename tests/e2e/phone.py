"""A phone in Python with aiortc, for the end-to-end tests of streaming.

The phone is one that was paired earlier: its device record goes into devices.json before the host
starts (`harness.paired_device` and `harness.write_devices`), and it signs in with its own Ed25519
key (PyNaCl) through `harness.authenticate`, pinned by the pairing URI. Then it asks for a stream,
answers the host's offer with aiortc over loopback, decodes the video and reads the synthetic
pattern's frame index from the barcode in its top rows, and talks on the three data channels.

Usage, inside an asyncio task:

    key, record = paired_device(DEVICE_ID, "Phone")
    write_devices(home, [record])
    ... start the host, read a pairing URI with `quillmar-host pair --json` ...
    phone = await Phone.connect(pair_uri, key, DEVICE_ID)
    stream = await phone.start_stream(max_w=640, max_h=360, fps=30, kbps=2000)
    await stream.wait_frames(60)
    stream.send("ptr", {"t": "m", "x": 0.25, "y": 0.5})
    await stream.close(); await phone.close()
"""
import asyncio
import json
import os
import sys
import time

import websockets

from harness import authenticate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiortc_peer import create_channels, receive_frames, use_loopback  # noqa: E402

# The pattern's barcode: bit i of the frame index is the 8 × 8 block at columns 8i..8i+7.
BARCODE_BLOCK = 8
BARCODE_BITS = 32
LUMA_MIDDLE = 125
H264_FILLER = 12  # the NAL unit type of filler data


def frame_index(luma):
    """The frame index drawn into a decoded picture (a 2-D array of luma values)."""
    width = luma.shape[1]
    index = 0
    for bit in range(BARCODE_BITS):
        if BARCODE_BLOCK * (bit + 1) > width:
            break
        middle = BARCODE_BLOCK // 2
        if int(luma[middle, BARCODE_BLOCK * bit + middle]) > LUMA_MIDDLE:
            index |= 1 << bit
    return index


def h264_sizes(access_unit):
    """(media, filler) bytes of an H.264 access unit as aiortc hands it to its decoder: each NAL
    unit behind a four-byte start code (which no NAL unit holds), counted without it; filler
    data (padding a sender adds to probe the path, which the decoder skips) apart."""
    media = filler = 0
    for nal in access_unit.split(b"\x00\x00\x00\x01"):
        if nal and nal[0] & 0x1F == H264_FILLER:
            filler += len(nal)
        else:
            media += len(nal)
    return media, filler


def loopback_only(sdp):
    """The answer with only loopback candidates, the only ones a host on loopback can use."""
    def keep(line):
        if not line.startswith("a=candidate:"):
            return True
        parts = line.split()
        return len(parts) > 4 and (parts[4].startswith("127.") or parts[4] == "::1")
    return "\r\n".join(l for l in sdp.split("\r\n") if keep(l))


class Phone:
    """One authenticated WebSocket session."""

    def __init__(self, ws, ok):
        self.ws = ws
        self.ok = ok
        self.session = ok["session"]
        self.inbox = []           # host messages not yet taken
        self._arrived = asyncio.Condition()
        self._reader = asyncio.ensure_future(self._read())

    @classmethod
    async def connect(cls, pair_uri, key, device_id):
        """Signs in as the paired device; fails unless the host answers "ok"."""
        ws, ok = await authenticate(pair_uri, key, device_id)
        if ok.get("t") != "ok":
            await ws.close()
            raise AssertionError(f"authentication refused: {ok}")
        return cls(ws, ok)

    async def _read(self):
        try:
            async for text in self.ws:
                async with self._arrived:
                    self.inbox.append(json.loads(text))
                    self._arrived.notify_all()
        except websockets.ConnectionClosed:
            pass
        async with self._arrived:
            self.inbox.append({"t": "_closed"})
            self._arrived.notify_all()

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def next(self, kind, timeout=10):
        """The first waiting host message of this kind ("t"), removed from the inbox."""
        async def find():
            async with self._arrived:
                while True:
                    for i, m in enumerate(self.inbox):
                        if m.get("t") == kind:
                            return self.inbox.pop(i)
                        if m.get("t") == "_closed":
                            raise AssertionError(f"link closed while waiting for {kind}")
                    await self._arrived.wait()
        return await asyncio.wait_for(find(), timeout)

    async def start_stream(self, display=1, max_w=640, max_h=360, fps=30, kbps=2000, timeout=15,
                           trickle=False, path=None):
        """Sends "start", answers the offer and returns the running stream. With `trickle` the
        answer carries no candidate: each follows in an "ice" message. `path` puts something
        between the host and the phone (a relay of tests/support/udp_relay.py): its
        `offer(sdp)` rewrites the host's offer before the phone takes it, its `answer(sdp)` the
        phone's answer before the host gets it."""
        use_loopback()
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

        sent = time.monotonic()
        await self.send({"t": "start", "display": display, "maxW": max_w, "maxH": max_h,
                         "fps": fps, "kbps": kbps})
        offer = await self.next("offer", timeout)
        stream = Stream(RTCPeerConnection(RTCConfiguration(iceServers=[])))
        stream.offer_ms = (time.monotonic() - sent) * 1000
        stream.offer_sdp = offer["sdp"]
        remote = path.offer(offer["sdp"]) if path else offer["sdp"]
        await stream.pc.setRemoteDescription(RTCSessionDescription(sdp=remote, type="offer"))
        await stream.pc.setLocalDescription(await stream.pc.createAnswer())
        answer = loopback_only(stream.pc.localDescription.sdp)
        if path:
            answer = path.answer(answer)
        if not trickle:
            await self.send({"t": "answer", "sdp": answer})
            return stream
        lines = answer.split("\r\n")
        candidates = list(dict.fromkeys(l[2:] for l in lines if l.startswith("a=candidate:")))
        await self.send({"t": "answer",
                         "sdp": "\r\n".join(l for l in lines if not l.startswith("a=candidate:"))})
        for c in candidates:
            await self.send({"t": "ice", "candidate": c, "sdpMid": "0", "sdpMLineIndex": 0})
        stream.trickled = candidates
        return stream

    async def close(self):
        try:
            await self.send({"t": "bye", "reason": "other"})
        except websockets.ConnectionClosed:
            pass
        await self.ws.close()
        await self._reader


class Stream:
    """The phone's side of one stream: the peer connection, its channels and what arrived."""

    def __init__(self, pc):
        self.pc = pc
        self.indices = []    # frame indices read from the decoded pictures, in decode order
        self.sizes = set()   # (width, height) of the decoded pictures
        # (arrival on the monotonic clock, RTP timestamp at 90 kHz, keyframe) of each decoded
        # picture, in decode order: what the phone saw of the stream's keyframes and rate.
        self.decoded = []
        self._last_pts = None  # (as aiortc gave it, unwrapped) of the last decoded picture
        # (media, filler) bytes of each encoded frame aiortc handed to its decoder, by the RTP
        # timestamp its decoded picture carries (as aiortc gave it): what the phone's decoder
        # took in, which aiortc's own statistics do not count.
        self.encoded = {}
        self.ctl = []        # messages received on "ctl"
        self.offer_ms = None
        self.offer_sdp = None
        self.trickled = []   # candidates sent in "ice" messages
        self._changed = asyncio.Condition()
        self._tasks = []
        self.channels = create_channels(pc)
        for ch in self.channels.values():
            ch.on("open", self._poke)
        self.channels["ctl"].on("message", self._on_ctl)
        pc.on("track", self._on_track)

    def _on_ctl(self, message):
        self.ctl.append(json.loads(message))
        self._poke()

    def _on_track(self, track):
        def on_frame(frame):
            self.decoded.append((time.monotonic(), self._unwrap(frame.pts),
                                 bool(frame.key_frame)))
            self.indices.append(frame_index(frame.to_ndarray(format="gray")))
            self.sizes.add((frame.width, frame.height))
            self._poke()
        self._tasks.append(receive_frames(track, on_frame))
        self._count_encoded(track)

    def _count_encoded(self, track):
        """Counts each encoded frame on its way into the decoder: aiortc's receiver puts
        (codec, frame) on a queue that its decoder thread takes from."""
        receiver = next((t.receiver for t in self.pc.getTransceivers()
                         if t.receiver.track is track), None)
        queue = getattr(receiver, "_RTCRtpReceiver__decoder_queue", None)
        if queue is None:
            return
        put = queue.put

        def counted(task, *args, **kwargs):
            if task is not None:
                self.encoded[task[1].timestamp] = h264_sizes(task[1].data)
            put(task, *args, **kwargs)
        queue.put = counted

    def _unwrap(self, pts):
        """The RTP timestamp unwrapped by the shorter way round. aiortc takes any step back for a
        wrap and adds 2**32 to every later picture; under heavy loss its jitter buffer can put a
        late frame out after a newer one, so only the distance modulo 2**32 means anything."""
        if self._last_pts is None:
            unwrapped = pts
        else:
            last, last_unwrapped = self._last_pts
            step = (pts - last) % 2**32
            unwrapped = last_unwrapped + (step - 2**32 if step >= 2**31 else step)
        self._last_pts = (pts, unwrapped)
        return unwrapped

    def _poke(self):
        async def notify():
            async with self._changed:
                self._changed.notify_all()
        asyncio.ensure_future(notify())

    async def wait(self, predicate, timeout=15, what="a condition"):
        async def until():
            async with self._changed:
                await self._changed.wait_for(predicate)
        try:
            await asyncio.wait_for(until(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"timed out waiting for {what}") from None

    async def wait_frames(self, count, timeout=20):
        await self.wait(lambda: len(self.indices) >= count, timeout, f"{count} decoded frames")

    async def wait_ctl(self, predicate, timeout=15, what="a ctl message"):
        """The first "ctl" message that satisfies the predicate."""
        await self.wait(lambda: any(predicate(m) for m in self.ctl), timeout, what)
        return next(m for m in self.ctl if predicate(m))

    async def wait_open(self, timeout=15):
        await self.wait(lambda: all(c.readyState == "open" for c in self.channels.values()),
                        timeout, "the data channels to open")

    def send(self, label, message):
        self.channels[label].send(json.dumps(message))

    async def picture_loss(self):
        """Sends one picture-loss indication for the host's video, as aiortc's receiver sends it
        after a loss it cannot mend; the monotonic time it left."""
        ssrc = next(int(l[7:].split()[0]) for l in self.offer_sdp.split("\r\n")
                    if l.startswith("a=ssrc:"))
        receiver = next(t.receiver for t in self.pc.getTransceivers() if t.kind == "video")
        at = time.monotonic()
        await receiver._send_rtcp_pli(ssrc)
        return at

    def keyframes(self, after=0):
        """Indices into `decoded` of the keyframes decoded from index `after` on."""
        return [i for i in range(after, len(self.decoded)) if self.decoded[i][2]]

    async def close(self):
        await self.pc.close()
        for t in self._tasks:
            t.cancel()
