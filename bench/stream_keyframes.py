#!/usr/bin/python3
"""Keyframes at the start of a fast stream, and the rate a stream delivers after "setStream"
raises its frame rate, seen by a phone and by the host.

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

The host's figures come from its trace (the video pump's "video frame queued" and the driver's
"video frame sent", each with its keyframe flag) and its debug lines.

    bench/stream_keyframes.py [--host build/release/host/quillmar-host] [--runs 3]
                              [--seconds 10] [--rise-size 1280x720] [--rise-kbps 8000]
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from phone import Phone  # noqa: E402

RTP_HZ = 90000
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
        code, out, err = harness.run_cli(["pair", "--json"], self.home)
        if code != 0:
            raise RuntimeError(err)
        self.pair_uri = json.loads(out)["uri"]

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


def keep(directory, name):
    return os.path.join(directory, name) if directory else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                   "quillmar-host"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rise-size", default="1280x720")
    ap.add_argument("--rise-kbps", type=int, default=8000)
    ap.add_argument("--only", choices=["burst", "rise"])
    ap.add_argument("--log-dir", help="where to keep each host's log")
    args = ap.parse_args()
    size = tuple(int(v) for v in args.rise_size.split("x"))

    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
        for n in range(args.runs):
            if args.only != "rise":
                run = Run(args.host, tmp)
                try:
                    b = asyncio.run(burst(run))
                finally:
                    run.close(keep(args.log_dir, f"burst-{n + 1}.log"))
                print(f"burst run {n + 1}: 1920x1080 20000 kbit/s 60 fps, first 2 s: "
                      f"phone decoded {b['phone_frames']} frames, {b['phone_keyframes']} "
                      f"keyframes (at {b['phone_at']} ms); host sent {b['host_sent']} frames, "
                      f"{b['host_keyframes']} keyframes (at {b['host_at']} ms); whole run: {b['dropped']} deltas dropped by the pacer, "
                      f"{b['answered']} requests answered by a keyframe on its way, "
                      f"{b['consumer_behind']} frames dropped before the driver", flush=True)
            if args.only != "burst":
                run = Run(args.host, tmp)
                try:
                    r = asyncio.run(rise(run, size, args.rise_kbps, args.seconds))
                finally:
                    run.close(keep(args.log_dir, f"rise-{n + 1}.log"))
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
