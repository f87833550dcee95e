#!/usr/bin/python3
"""Keyframes at the start of a fast stream, the rate a stream delivers after "setStream" raises
its frame rate, the answer to a single keyframe request, slow streams and a stream asking for less
than the encoder's floor, seen by a phone and by the host.

A release quillmar-host runs with the synthetic screen; the phone is the aiortc phone of the
end-to-end tests (tests/e2e/phone.py), which decodes every picture. Two streams, each in a host
of its own:

  burst: 1920x1080, 20000 kbit/s, 60 fps. Counted over the frames of the stream's first 2 s
         (presentation times from the first frame the phone decodes, or the first the host
         sends): the keyframes the phone decodes and the keyframes the host sends.
  rise:  started at 1 fps and raised to 60 fps by a "setStream" on "ctl". From the first frame at
         the new rate, over --seconds of presentation time: frames decoded by the phone, frames
         the encoder gave the driver and frames the driver sent (per second), with the keyframes
         among them, the delta frames the pacer dropped and the bandwidth estimates.

  pli:   1280x720, 2000 kbit/s, 30 fps, a stream per request offset and run. The phone sends one
         picture-loss indication (as aiortc does after a loss it cannot mend: once) a given time
         after it decoded a keyframe: in the stream's first second (after its first keyframe),
         then after 3 s (after a keyframe it asked for). Measured: the time from the request to
         the first keyframe the phone decodes after it.
  rates: 10 s of presentation time per stream at 2000 kbit/s: 1280x720 at 1, 5, 10 and 30 fps
         and 1920x1080 at 5 fps. Counted: frames and keyframes the phone decodes, deltas the
         host's pacer dropped.
  floor: 320x180, 30 fps, asking for 100 kbit/s: the encoded rate the host's "stats" report
         from its third second on.
  link:  1280x720, 30 fps, asking for 20000 kbit/s, behind a weak link (the relay of
         tests/support/udp_relay.py: --link-kbps, 20 ms each way) for --link-seconds from the
         answer: keyframes the phone decodes and the host sends (in all, and the most in any
         second from second 3 on), the deltas the host's pacer dropped, the longest pause of the
         phone's picture from second 3 on, and the relay's drops.
  climb: 1280x720, 30 fps, asking for --climb-kbps (8000) on loopback for --climb-seconds (35)
         from the answer: the host's estimate each second, the second it first reaches 90 % of
         the rate asked for, what it is at 15 s and 30 s, and the media the phone decoded over
         seconds 5 to 30 in kbit/s (the NAL units of each picture it decoded, as its decoder
         took them in), and apart from it the filler data padded onto them.
  plis:  the phone sends a picture-loss indication at random times (--pli-gap ms apart) for
         --pli-seconds, on loopback and behind --pli-link (kbit/s and ms each way): for each
         request, the time to the first keyframe the phone decodes after it, and for those
         later than 300 ms and the round trip, how much of it passed before the host sent one.

--load N runs N busy loops beside the measurement (the machine loaded to N runnable
processes more).

The host's figures come from its trace (the video pump's "video frame queued" and the driver's
"video frame sent", each with its keyframe flag) and its debug lines (the estimate: the stream's
"rtc stats" line of each second, timed by the log's own clock).

    bench/stream_keyframes.py [--host build/release/host/quillmar-host] [--runs 3]
                              [--seconds 10] [--rise-size 1280x720] [--rise-kbps 8000]
                              [--only burst|rise|pli|rates|floor|link|climb|plis]
                              [--offsets 10,30,60,90] [--link-kbps 800,1500]
                              [--link-seconds 33] [--climb-kbps 8000] [--climb-seconds 35]
                              [--pli-seconds 30] [--pli-gap 50,1200]
                              [--pli-link 4000,40] [--pli-stream 1280x720,2000] [--load 16]
"""
import argparse
import asyncio
import datetime
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from phone import Phone  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from pauses import longest_pause  # noqa: E402
from udp_relay import Relay  # noqa: E402

RTP_HZ = 90000
# How late the phone may send its request after the planned offset.
PLI_LATE_MS = 15
QUEUED_LINE = re.compile(r"video frame queued pts_ns=(\d+) .*keyframe=(true|false)")
SENT_LINE = re.compile(r"video frame sent pts_ns=(\d+) .*keyframe=(true|false)")
# The instant (steady clock, ns: the same clock as Python's time.monotonic) of each keyframe sent.
SENT_KEY_AT = re.compile(r"video frame sent .*sent_ns=(\d+) keyframe=true")
ASKED_LINE = re.compile(r"keyframe asked reason=(\w+)")
DROPPED_LINE = "network behind, delta frame dropped"
ANSWERED_LINE = "keyframe request answered by the keyframe on its way"
COALESCED_LINE = "keyframe request coalesced"
CONSUMER_BEHIND_LINE = "consumer behind; dropping frame and forcing IDR"
BWE_LINE = re.compile(r"rtc stats .*bwe=(\d+)")
# The estimate with the time the host logged it (UTC, to the microsecond).
BWE_AT = re.compile(r"^(\S+)Z .*rtc stats .*bwe=(\d+)")
LOG = ("info,quillmar_host::session::video_pump=trace,quillmar_rtc::driver=trace,"
       "quillmar_rtc::dispatch=debug,quillmar_media::pipeline=debug,"
       "quillmar_host::session::stream=debug")


class Run:
    """One host with the phone's device paired, and the phone signed in."""

    def __init__(self, host_binary, tmp):
        harness.HOST_BINARY = host_binary
        self.home = tempfile.mkdtemp(prefix="qm-bench-", dir=tmp)
        self.device_id = str(uuid.uuid4())
        self.key, record = harness.paired_device(self.device_id, "Phone")
        harness.write_devices(self.home, [record])
        args = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--listen",
                "127.0.0.1", "--port", "0"]
        self.host = harness.Host(args, home=self.home, env={"QUILLMAR_LOG": LOG})
        if self.host.wait_ready() is None:
            raise RuntimeError(self.host.stderr())
        self.pair_uri = harness.pairing_uri(self.home)

    def lines(self):
        return self.host.stderr().splitlines()

    def close(self, keep=None):
        self.host.stop()
        if keep:
            with open(keep, "w", encoding="utf-8") as f:
                f.write(self.host.stderr())
        self.host.close()
        shutil.rmtree(self.home, ignore_errors=True)


def host_frames(lines, pattern):
    """(pts in ns, keyframe) of each traced frame, in order."""
    out = []
    for line in lines:
        if m := pattern.search(line):
            out.append((int(m.group(1)), m.group(2) == "true"))
    return out


def window(frames, start, length):
    """The frames whose presentation time lies in [start, start + length)."""
    return [f for f in frames if start <= f[0] < start + length]


def first_fast(times, after, gap):
    """The first time, not before `after`, followed by another within `gap`: where the raised
    rate starts."""
    for a, b in zip(times, times[1:]):
        if a >= after and b - a < gap:
            return a
    return None


async def burst(run, seconds=2.0):
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    try:
        stream = await phone.start_stream(max_w=1920, max_h=1080, fps=60, kbps=20000)
        await stream.wait(lambda: stream.decoded and
                          stream.decoded[-1][1] - stream.decoded[0][1] >= seconds * RTP_HZ,
                          60, f"{seconds} s of decoded stream")
        decoded = stream.decoded
        await stream.close()
    finally:
        await phone.close()
    first = decoded[0][1]
    phone_frames = [(pts, key) for _, pts, key in decoded if pts - first < seconds * RTP_HZ]
    lines = run.lines()
    sent = host_frames(lines, SENT_LINE)
    sent_window = window(sent, sent[0][0], seconds * 1e9) if sent else []
    return {
        # Where the keyframes fall, in ms of presentation time from the first frame.
        "phone_at": [round((pts - first) / RTP_HZ * 1000) for pts, key in phone_frames if key],
        "host_at": [round((pts - sent[0][0]) / 1e6) for pts, key in sent_window if key],
        "phone_frames": len(phone_frames),
        "phone_keyframes": sum(k for _, k in phone_frames),
        "host_sent": len(sent_window),
        "host_keyframes": sum(k for _, k in sent_window),
        "dropped": sum(DROPPED_LINE in l for l in lines),
        "answered": sum(ANSWERED_LINE in l for l in lines),
        "consumer_behind": sum(CONSUMER_BEHIND_LINE in l for l in lines),
    }


async def rise(run, size, kbps, seconds):
    width, height = size
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    try:
        stream = await phone.start_stream(max_w=width, max_h=height, fps=1, kbps=kbps)
        await stream.wait_open()
        await stream.wait(lambda: len(stream.decoded) >= 2, 30, "two frames at 1 fps")
        changed_at = len(stream.decoded)
        lines_before = len(run.lines())
        stream.send("ctl", {"t": "setStream", "fps": 60})
        announced = await phone.next("stream", 20)
        while announced.get("fps") != 60:
            announced = await phone.next("stream", 20)

        def covered():
            times = [pts for _, pts, _ in stream.decoded[changed_at:]]
            start = first_fast(times, times[0] if times else 0, RTP_HZ // 10)
            return start is not None and times[-1] - start >= seconds * RTP_HZ
        await stream.wait(covered, seconds * 4 + 30, f"{seconds} s at the raised rate")
        decoded = stream.decoded[changed_at:]
        await stream.close()
    finally:
        await phone.close()
    times = [pts for _, pts, _ in decoded]
    start = first_fast(times, times[0], RTP_HZ // 10)
    phone_frames = [(pts, key) for _, pts, key in decoded
                    if start <= pts < start + seconds * RTP_HZ]
    lines = run.lines()[lines_before:]
    queued = host_frames(lines, QUEUED_LINE)
    sent = host_frames(lines, SENT_LINE)
    q_start = first_fast([p for p, _ in queued], 0, 1e8)
    s_start = first_fast([p for p, _ in sent], 0, 1e8)
    queued_window = window(queued, q_start, seconds * 1e9) if q_start is not None else []
    sent_window = window(sent, s_start, seconds * 1e9) if s_start is not None else []
    return {
        "phone_fps": len(phone_frames) / seconds,
        "phone_keyframes": sum(k for _, k in phone_frames),
        "encoded_fps": len(queued_window) / seconds,
        "encoded_keyframes": sum(k for _, k in queued_window),
        "sent_fps": len(sent_window) / seconds,
        "sent_keyframes": sum(k for _, k in sent_window),
        "dropped": sum(DROPPED_LINE in l for l in lines),
        "consumer_behind": sum(CONSUMER_BEHIND_LINE in l for l in lines),
        "bwe": [int(m.group(1)) for l in lines if (m := BWE_LINE.search(l))],
    }


async def pli(run, offset_ms):
    """(offset sent, ms from the request to the next decoded keyframe) in the first second and
    after 3 s, for one request `offset_ms` after a decoded keyframe."""
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    out = {}
    try:
        stream = await phone.start_stream(max_w=1280, max_h=720, fps=30, kbps=2000)
        for phase in ("first second", "after 3 s"):
            before = 0
            if phase != "first second":
                await stream.wait(lambda: stream.decoded[-1][1] - stream.decoded[0][1]
                                  >= 3 * RTP_HZ, 60, "3 s of stream")
                before = len(stream.decoded)
                await stream.picture_loss()
            await stream.wait(lambda: stream.keyframes(before), 60, "a keyframe")
            key = stream.keyframes(before)[0]
            arrived = stream.decoded[key][0]
            await asyncio.sleep(max(0.0, arrived + offset_ms / 1000 - time.monotonic()))
            asked = await stream.picture_loss()

            def answer():
                return next((stream.decoded[i][0] for i in stream.keyframes(key + 1)
                             if stream.decoded[i][0] >= asked), None)
            await stream.wait(lambda: answer() is not None, 30, "the answering keyframe")
            out[phase] = ((asked - arrived) * 1000, (answer() - asked) * 1000)
        await stream.close()
    finally:
        await phone.close()
    return out


async def rate(run, size, fps, kbps, seconds):
    """Frames and keyframes decoded over `seconds` of presentation time, and the host's pacer
    drops meanwhile."""
    width, height = size
    lines_before = len(run.lines())
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    try:
        stream = await phone.start_stream(max_w=width, max_h=height, fps=fps, kbps=kbps)
        await stream.wait(lambda: stream.decoded and
                          stream.decoded[-1][1] - stream.decoded[0][1] >= seconds * RTP_HZ,
                          seconds * 4 + 30, f"{seconds} s of stream")
        decoded = stream.decoded
        await stream.close()
    finally:
        await phone.close()
    first = decoded[0][1]
    frames = [key for _, pts, key in decoded if pts - first < seconds * RTP_HZ]
    lines = run.lines()[lines_before:]
    return {"decoded": len(frames), "keyframes": sum(frames),
            "dropped": sum(DROPPED_LINE in l for l in lines)}


async def floor(run, kbps=100, seconds=8):
    """The "kbps" of the host's "stats" messages from the stream's third second on."""
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    try:
        stream = await phone.start_stream(max_w=320, max_h=180, fps=30, kbps=kbps)
        await stream.wait_open()
        await stream.wait(lambda: sum(m["t"] == "stats" for m in stream.ctl) >= seconds, 60,
                          f"{seconds} stats messages")
        stats = [m for m in stream.ctl if m["t"] == "stats"]
        await stream.close()
    finally:
        await phone.close()
    return [m["kbps"] for m in stats[2:]]


def most_in_a_second(times):
    """The most of `times` (seconds, sorted) within any one second."""
    most = 0
    j = 0
    for i, t in enumerate(times):
        while times[j] <= t - 1.0:
            j += 1
        most = max(most, i - j + 1)
    return most


async def link(run, kbps, seconds, delay_ms=20):
    """A 1280x720 30 fps stream asking for 20000 kbit/s behind a link of `kbps` with `delay_ms`
    each way, for `seconds` from the answer; times are counted from the answer."""
    lines_before = len(run.lines())
    relay = Relay(kbps, delay_ms)
    try:
        phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
        try:
            stream = await phone.start_stream(max_w=1280, max_h=720, fps=30, kbps=20000,
                                              path=relay)
            start = time.monotonic()
            await asyncio.sleep(seconds)
            decoded = list(stream.decoded)
            await stream.close()
        finally:
            await phone.close()
        relay.poll()
    finally:
        relay.stop()
    end = start + seconds
    lines = run.lines()[lines_before:]
    phone_keys = [t - start for t, _, key in decoded if key and t <= end]
    host_keys = [int(m.group(1)) / 1e9 - start for l in lines if (m := SENT_KEY_AT.search(l))]
    host_keys = [t for t in host_keys if t <= seconds]
    frames = [t - start for t, _, _ in decoded]
    asked = {}
    for l in lines:
        if m := ASKED_LINE.search(l):
            asked[m.group(1)] = asked.get(m.group(1), 0) + 1
    offered = sum(c[0] for c in relay.counts.values())
    return {
        "phone_keyframes": len(phone_keys),
        "phone_most": most_in_a_second([t for t in phone_keys if t >= 3]),
        "host_keyframes": len(host_keys),
        "host_most": most_in_a_second([t for t in host_keys if t >= 3]),
        "dropped": sum(DROPPED_LINE in l for l in lines),
        "pause_ms": longest_pause(frames, 3.0, float(seconds))[0],
        "pause_until": round(longest_pause(frames, 3.0, float(seconds))[1], 2),
        # Once the picture has come: from a second after the first frame the phone decoded.
        "settled_pause_ms": (longest_pause(frames, max(3.0, frames[0] + 1), float(seconds))[0]
                             if frames and frames[0] + 1 < seconds else None),
        "first_frame_ms": (frames[0] * 1000) if frames else None,
        "phone_at": [round(t, 2) for t in phone_keys],
        "asked": asked,
        "relay_dropped": sum(c[1] for c in relay.counts.values()),
        "relay_offered": offered,
        # [offered, dropped] datagrams in each of the relay's first 10 seconds.
        "relay_by_second": [relay.second(s)[:2] for s in range(10)],
        "bwe": [int(m.group(1)) for l in lines if (m := BWE_LINE.search(l))],
    }


def logged_at(stamp):
    """The time of a host's log line, in seconds since the epoch."""
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


async def climb(run, kbps, seconds, size=(1280, 720), fps=30):
    """A stream asking for `kbps` on loopback for `seconds` from the answer: the host's estimate
    over time and the media the phone decoded. Times are counted from the answer."""
    lines_before = len(run.lines())
    # The host's log runs on the wall clock, the phone's arrivals on the monotonic one.
    wall = time.time() - time.monotonic()
    phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
    try:
        stream = await phone.start_stream(max_w=size[0], max_h=size[1], fps=fps, kbps=kbps)
        start = time.monotonic()
        await asyncio.sleep(seconds)
        decoded = list(stream.decoded)
        encoded = dict(stream.encoded)
        await stream.close()
    finally:
        await phone.close()
    lines = run.lines()[lines_before:]
    bwe = [(round(logged_at(m.group(1)) - wall - start, 2), int(m.group(2)))
           for l in lines if (m := BWE_AT.search(l))]

    def at(second):
        """The estimate logged nearest that second (they come once a second)."""
        near = [(abs(t - second), e) for t, e in bwe if abs(t - second) <= 0.5]
        return min(near)[1] if near else None
    reach = round(0.9 * kbps)
    # The pictures decoded in seconds 5 to 30, each with the size its decoder took in; aiortc's
    # RTP timestamps stay under 2**32 for the run, so the unwrapped one finds its frame.
    window = [pts % 2**32 for t, pts, _ in decoded if 5 <= t - start < 30]
    sizes = [encoded[p] for p in window if p in encoded]
    media_kbps, filler_kbps = (round(sum(s[i] for s in sizes) * 8 / 25 / 1000) for i in (0, 1))
    return {
        "reach_kbps": reach,
        "reach_s": next((t for t, e in bwe if e >= reach), None),
        "bwe_15s": at(15), "bwe_30s": at(30),
        "decoded_kbps": media_kbps, "filler_kbps": filler_kbps,
        "decoded_frames": len(window), "unsized_frames": len(window) - len(sizes),
        "bwe": bwe,
    }


async def plis(run, seconds, gap_ms, size, kbps, relay_link=None, seed=None):
    """Picture-loss indications at random times for `seconds`; for each, the ms from the request
    to the first keyframe the phone decodes after it (None: none came)."""
    rng = random.Random(seed)
    lines_before = len(run.lines())
    relay = Relay(*relay_link) if relay_link else None
    phone = None
    asked = []
    try:
        phone = await Phone.connect(run.pair_uri, run.key, run.device_id)
        stream = await phone.start_stream(max_w=size[0], max_h=size[1], fps=30, kbps=kbps,
                                          path=relay)
        await stream.wait(lambda: stream.keyframes(), 30, "the first keyframe")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            await asyncio.sleep(rng.uniform(*gap_ms) / 1000)
            asked.append(await stream.picture_loss())
        # The last request's answer, or give up after 2 s.
        last = asked[-1]
        try:
            await stream.wait(lambda: any(t > last for t, _, k in stream.decoded if k), 2,
                              "the last answer")
        except AssertionError:
            pass
        decoded = list(stream.decoded)
        await stream.close()
    finally:
        if phone:
            await phone.close()
        if relay:
            relay.poll()
            relay.stop()
    keys = [t for t, _, k in decoded if k]
    lines = run.lines()[lines_before:]
    sent = [int(m.group(1)) / 1e9 for l in lines if (m := SENT_KEY_AT.search(l))]
    took = []
    host = []
    for a in asked:
        after = [t for t in keys if t > a]
        took.append((after[0] - a) * 1000 if after else None)
        # The host's part and the way back: from the request to the first keyframe sent after it.
        out = [t for t in sent if t > a]
        host.append(round((out[0] - a) * 1000) if out else None)
    return {"took": took, "host": host,
            # The longest the relay's loop was held up by the machine, in ms.
            "relay_stall": max((c[2] for c in relay.counts.values()), default=0) if relay else 0,
            "host_keyframes": sum(1 for l in lines if SENT_KEY_AT.search(l)),
            "answered": sum(ANSWERED_LINE in l for l in lines),
            "coalesced": sum(COALESCED_LINE in l for l in lines)}


class Load:
    """`n` busy loops beside the measurement, each a process of its own."""

    def __init__(self, n):
        self.procs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                      for _ in range(n)]

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def keep(directory, name):
    return os.path.join(directory, name) if directory else None


def measured(args, tmp, log_name, measure):
    """One host for one measurement: `measure(run)`'s result, the host's log kept as log_name."""
    run = Run(args.host, tmp)
    try:
        return asyncio.run(measure(run))
    finally:
        run.close(keep(args.log_dir, log_name))


def link_table(args, tmp):
    rows = []
    for kbps in [int(v) for v in args.link_kbps.split(",")]:
        for n in range(args.runs):
            r = measured(args, tmp, f"link-{kbps}-{n + 1}.log",
                         lambda run: link(run, kbps, args.link_seconds))
            rows.append((kbps, n + 1, r))
            print(f"link {kbps} kbit/s run {n + 1}: {r}", flush=True)
    print("| link kbit/s | run | keyframes decoded by the phone | most in a second after 3 s | "
          "keyframes sent by the host | most in a second after 3 s | pacer drops | longest "
          "pause after 3 s (ms) | first picture (ms) | longest pause from a second after the "
          "first picture (ms) | relay drops |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for kbps, n, r in rows:
        first = f"{r['first_frame_ms']:.0f}" if r["first_frame_ms"] is not None else "-"
        settled = f"{r['settled_pause_ms']:.0f}" if r["settled_pause_ms"] is not None else "-"
        print(f"| {kbps} | {n} | {r['phone_keyframes']} | {r['phone_most']} | "
              f"{r['host_keyframes']} | {r['host_most']} | {r['dropped']} | "
              f"{r['pause_ms']:.0f} | {first} | {settled} | {r['relay_dropped']} of "
              f"{r['relay_offered']} |", flush=True)


def climb_line(args, n, r):
    """One climb run in words."""
    return (f"climb run {n}: 1280x720 30 fps asking for {args.climb_kbps} kbit/s, "
            f"{args.climb_seconds:g} s: the estimate first reached {r['reach_kbps']} kbit/s at "
            f"{r['reach_s']} s, was {r['bwe_15s']} at 15 s and {r['bwe_30s']} at 30 s; the phone "
            f"decoded {r['decoded_kbps']} kbit/s over seconds 5-30 and {r['filler_kbps']} "
            f"kbit/s of filler ({r['decoded_frames']} "
            f"pictures, {r['unsized_frames']} of them of no known size); estimates {r['bwe']}")


def climb_table(args, tmp):
    for n in range(args.runs):
        r = measured(args, tmp, f"climb-{n + 1}.log",
                     lambda run: climb(run, args.climb_kbps, args.climb_seconds))
        print(climb_line(args, n + 1, r), flush=True)


def plis_table(args, tmp):
    w, h = (int(v) for v in args.pli_stream.split(",")[0].split("x"))
    kbps = int(args.pli_stream.split(",")[1])
    gap = tuple(float(v) for v in args.pli_gap.split(","))
    link_kbps, link_ms = (int(v) for v in args.pli_link.split(","))
    paths = [("loopback", None, 0),
             (f"{link_kbps} kbit/s, {link_ms} ms each way", (link_kbps, link_ms), link_ms)]
    rows = []
    for name, relay_link, one_way in paths:
        for n in range(args.runs):
            r = measured(args, tmp, f"plis-{one_way}-{n + 1}.log",
                         lambda run: plis(run, args.pli_seconds, gap, (w, h), kbps, relay_link))
            limit = 300 + 2 * one_way
            took = r["took"]
            within = sum(t is not None and t <= limit for t in took)
            known = sorted(t for t in took if t is not None)
            rows.append((name, n + 1, len(took), within, limit, known, r))
            late = [(None if t is None else round(t), h) for t, h in zip(took, r["host"])
                    if t is None or t > limit]
            print(f"plis {name} run {n + 1}: {len(took)} requests, {within} followed by a "
                  f"keyframe within {limit} ms; ms each: "
                  f"{[None if t is None else round(t) for t in took]}; the late ones (ms, of "
                  f"which until the host sent a keyframe): {late}; the relay held up at most "
                  f"{r['relay_stall']} ms; host sent "
                  f"{r['host_keyframes']} keyframes, {r['answered']} requests answered by a "
                  f"keyframe on its way, {r['coalesced']} merged", flush=True)
    print(f"| path | run | requests | followed by a keyframe within 300 ms + the round trip | "
          f"median ms | worst ms | keyframes the host sent |")
    print("|---|---|---|---|---|---|---|")
    for name, n, count, within, limit, known, r in rows:
        median = f"{known[len(known) // 2]:.0f}" if known else "-"
        worst = "none came" if len(known) < count else f"{known[-1]:.0f}" if known else "-"
        print(f"| {name} | {n} | {count} | {within} (limit {limit} ms) | {median} | {worst} | "
              f"{r['host_keyframes']} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                   "quillmar-host"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rise-size", default="1280x720")
    ap.add_argument("--rise-kbps", type=int, default=8000)
    ap.add_argument("--only", choices=["burst", "rise", "pli", "rates", "floor", "link", "climb",
                                       "plis"])
    ap.add_argument("--offsets", default="10,30,60,90",
                    help="ms after a decoded keyframe at which the pli streams ask for one")
    ap.add_argument("--log-dir", help="where to keep each host's log")
    ap.add_argument("--link-kbps", default="800,1500", help="the weak links of the link runs")
    ap.add_argument("--link-seconds", type=float, default=33)
    ap.add_argument("--climb-kbps", type=int, default=8000, help="the rate the climb asks for")
    ap.add_argument("--climb-seconds", type=float, default=35)
    ap.add_argument("--pli-seconds", type=float, default=30)
    ap.add_argument("--pli-gap", default="50,1200", help="ms between requests: least,most")
    ap.add_argument("--pli-link", default="4000,40",
                    help="the link of the plis runs besides loopback: kbit/s,ms each way")
    ap.add_argument("--pli-stream", default="1280x720,2000",
                    help="the plis stream: WxH,kbit/s (30 fps)")
    ap.add_argument("--load", type=int, default=0, help="busy loops beside the measurement")
    args = ap.parse_args()
    size = tuple(int(v) for v in args.rise_size.split("x"))

    offsets = [int(v) for v in args.offsets.split(",")]
    modes = [args.only] if args.only else ["burst", "rise"]

    if args.log_dir:
        os.makedirs(args.log_dir, exist_ok=True)
    load = Load(args.load) if args.load else None
    try:
        measure(args, modes, size, offsets)
        # While the busy loops still run.
        uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
        print(f"machine load: {uptime}")
    finally:
        if load:
            load.stop()


def measure(args, modes, size, offsets):
    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
        if "link" in modes:
            link_table(args, tmp)
        if "plis" in modes:
            plis_table(args, tmp)
        if "climb" in modes:
            climb_table(args, tmp)
        if "pli" in modes:
            run = Run(args.host, tmp)
            rows = []
            try:
                for n in range(args.runs):
                    for offset in offsets:
                        # A phone held up by the loaded machine sends its request late: that
                        # stream is done again (at most 4 times), and the late one shown.
                        for attempt in range(5):
                            got = asyncio.run(pli(run, offset))
                            late = [s for s, _ in got.values() if s > offset + PLI_LATE_MS]
                            if not late or attempt == 4:
                                break
                            print(f"pli run {n + 1}: asked {offset} ms after a keyframe, sent "
                                  f"{max(late):.1f} ms after it: done again", flush=True)
                        for phase, (sent, took) in got.items():
                            rows.append((phase, offset, sent, took))
                            print(f"pli run {n + 1}: {phase}, asked {offset} ms after a decoded "
                                  f"keyframe (sent {sent:.1f} ms after it): next keyframe "
                                  f"decoded {took:.1f} ms after the request", flush=True)
            finally:
                run.close(keep(args.log_dir, "pli.log"))
            print("| phase | request after the keyframe (ms) | sent after it (ms) | next "
                  "keyframe after the request (ms): each run | worst | within 250 ms |")
            print("|---|---|---|---|---|---|")
            for phase in ("first second", "after 3 s"):
                for offset in offsets:
                    mine = [r for r in rows if r[0] == phase and r[1] == offset]
                    took = [r[3] for r in mine]
                    print(f"| {phase} | {offset} | "
                          f"{', '.join(f'{r[2]:.1f}' for r in mine)} | "
                          f"{', '.join(f'{t:.0f}' for t in took)} | {max(took):.0f} | "
                          f"{sum(t <= 250 for t in took)} of {len(took)} |", flush=True)
        if "rates" in modes:
            configs = [((1280, 720), 1), ((1280, 720), 5), ((1280, 720), 10), ((1280, 720), 30),
                       ((1920, 1080), 5)]
            table = []
            for n in range(args.runs):
                run = Run(args.host, tmp)
                try:
                    for size, fps in configs:
                        r = asyncio.run(rate(run, size, fps, 2000, args.seconds))
                        table.append((n + 1, size, fps, r))
                        print(f"rates run {n + 1}: {size[0]}x{size[1]} {fps} fps 2000 kbit/s, "
                              f"{args.seconds:g} s: {r}", flush=True)
                finally:
                    run.close(keep(args.log_dir, f"rates-{n + 1}.log"))
            print(f"| run | size | fps | frames decoded in {args.seconds:g} s (want >= 90 % of "
                  f"fps x {args.seconds:g}) | keyframes | pacer drops |")
            print("|---|---|---|---|---|---|")
            for n, size, fps, r in table:
                print(f"| {n} | {size[0]}x{size[1]} | {fps} | {r['decoded']} "
                      f"(>= {0.9 * fps * args.seconds:g}) | {r['keyframes']} | {r['dropped']} |")
        if "floor" in modes:
            for n in range(args.runs):
                kbps = measured(args, tmp, f"floor-{n + 1}.log", floor)
                print(f"floor run {n + 1}: 320x180 30 fps asking for 100 kbit/s: encoded kbit/s "
                      f"per second from the third on: {kbps}", flush=True)
        for n in range(args.runs if {"burst", "rise"} & set(modes) else 0):
            if "burst" in modes:
                b = measured(args, tmp, f"burst-{n + 1}.log", burst)
                print(f"burst run {n + 1}: 1920x1080 20000 kbit/s 60 fps, first 2 s: "
                      f"phone decoded {b['phone_frames']} frames, {b['phone_keyframes']} "
                      f"keyframes (at {b['phone_at']} ms); host sent {b['host_sent']} frames, "
                      f"{b['host_keyframes']} keyframes (at {b['host_at']} ms); whole run: {b['dropped']} deltas dropped by the pacer, "
                      f"{b['answered']} requests answered by a keyframe on its way, "
                      f"{b['consumer_behind']} frames dropped before the driver", flush=True)
            if "rise" in modes:
                r = measured(args, tmp, f"rise-{n + 1}.log",
                             lambda run: rise(run, size, args.rise_kbps, args.seconds))
                print(f"rise run {n + 1}: {size[0]}x{size[1]} {args.rise_kbps} kbit/s 1 -> 60 "
                      f"fps, {args.seconds:g} s from the first frame at 60: phone decoded "
                      f"{r['phone_fps']:.1f} fps ({r['phone_keyframes']} keyframes); encoder "
                      f"{r['encoded_fps']:.1f} fps ({r['encoded_keyframes']} keyframes); driver "
                      f"sent {r['sent_fps']:.1f} fps ({r['sent_keyframes']} keyframes); "
                      f"{r['dropped']} deltas dropped by the pacer, {r['consumer_behind']} "
                      f"before the driver; estimates {r['bwe']}", flush=True)


if __name__ == "__main__":
    main()
