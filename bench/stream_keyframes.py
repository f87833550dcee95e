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

The host's figures come from its trace (the video pump's "video frame queued" and the driver's
"video frame sent", each with its keyframe flag) and its debug lines.

    bench/stream_keyframes.py [--host build/release/host/quillmar-host] [--runs 3]
                              [--seconds 10] [--rise-size 1280x720] [--rise-kbps 8000]
                              [--only burst|rise|pli|rates|floor] [--offsets 10,30,60,90]
"""
import argparse
import asyncio
import os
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

RTP_HZ = 90000
# How late the phone may send its request after the planned offset.
PLI_LATE_MS = 15
QUEUED_LINE = re.compile(r"video frame queued pts_ns=(\d+) .*keyframe=(true|false)")
SENT_LINE = re.compile(r"video frame sent pts_ns=(\d+) .*keyframe=(true|false)")
DROPPED_LINE = "network behind, delta frame dropped"
ANSWERED_LINE = "keyframe request answered by the keyframe on its way"
COALESCED_LINE = "keyframe request coalesced"
CONSUMER_BEHIND_LINE = "consumer behind; dropping frame and forcing IDR"
BWE_LINE = re.compile(r"rtc stats .*bwe=(\d+)")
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


def keep(directory, name):
    return os.path.join(directory, name) if directory else None


def measured(args, tmp, log_name, measure):
    """One host for one measurement: `measure(run)`'s result, the host's log kept as log_name."""
    run = Run(args.host, tmp)
    try:
        return asyncio.run(measure(run))
    finally:
        run.close(keep(args.log_dir, log_name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                   "quillmar-host"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rise-size", default="1280x720")
    ap.add_argument("--rise-kbps", type=int, default=8000)
    ap.add_argument("--only", choices=["burst", "rise", "pli", "rates", "floor"])
    ap.add_argument("--offsets", default="10,30,60,90",
                    help="ms after a decoded keyframe at which the pli streams ask for one")
    ap.add_argument("--log-dir", help="where to keep each host's log")
    args = ap.parse_args()
    size = tuple(int(v) for v in args.rise_size.split("x"))

    offsets = [int(v) for v in args.offsets.split(",")]
    modes = [args.only] if args.only else ["burst", "rise"]

    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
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
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"machine load: {load}")


if __name__ == "__main__":
    main()
