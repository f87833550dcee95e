#!/usr/bin/python3
"""Glass-to-glass latency of the host's stream into headless Chromium on loopback.

For each size, a release quillmar-host runs with the synthetic test pattern and logs the instant
each frame is drawn (CLOCK_MONOTONIC) with the index that the frame's barcode carries. The phone
page (tests/e2e/chromium_phone.html) signs in, asks for the stream at once, reads the barcode of
every frame it decodes and reports the frame's presentation instant, which the test relates to
the same monotonic clock. Printed per size and 30 fps: glass-to-glass p50 and p95 over every
frame after the first second, WebSocket open to first decoded frame, and answer to connected.

    bench/glass_to_glass.py [--host build/release/host/quillmar-host] [--seconds 10] [--runs 3]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from chromium_phone import ChromiumPhone  # noqa: E402

SIZES = [(1280, 720), (1920, 1080)]
FPS = 30
KBPS = 8000
FRAME_LINE = re.compile(r"synthetic frame index=(\d+) captured_ns=(\d+) pts_ns=(\d+)")
QUEUED_LINE = re.compile(r"video frame queued pts_ns=(\d+) encode_ns=(\d+) queued_ns=(\d+)")
SENT_LINE = re.compile(r"video frame sent pts_ns=(\d+) queued_ns=(\d+) sent_ns=(\d+)")


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = (len(ordered) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def one_run(phone, host_binary, tmp, width, height, seconds):
    harness.HOST_BINARY = host_binary
    home = tempfile.mkdtemp(prefix="qm-bench-", dir=tmp)
    device_id = str(uuid.uuid4())
    key, record = harness.paired_device(device_id, "Phone")
    harness.write_devices(home, [record])
    args = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--listen",
            "127.0.0.1", "--port", "0"]
    env = {"QUILLMAR_LOG": "info,quillmar_media::synthetic=trace,"
                           "quillmar_host::session::video_pump=trace,quillmar_rtc::driver=trace"}
    with harness.Host(args, home=home, env=env) as host:
        if host.wait_ready() is None:
            raise RuntimeError(host.stderr())
        start = {"display": 1, "maxW": width, "maxH": height, "fps": FPS, "kbps": KBPS}
        ok, since = phone.authenticate(host.port, device_id, key, host.data_dir(), start=start)
        if ok["t"] != "ok":
            raise RuntimeError(f"not signed in: {ok}")
        phone.wait_for(lambda r: r["ev"] == "mark" and r["name"] == "first_frame", 20,
                       "the first frame", since)
        # Stream for the given time, counting from the first decoded frame.
        stats = phone.decoded(since, int(seconds * FPS * 0.9), timeout=seconds * 3 + 10)
        marks = phone.marks(since)
        frames = phone.frames(since)
        captured, drawn_pts, queued, sent = {}, {}, {}, {}
        for line in host.stderr_lines:
            if m := FRAME_LINE.search(line):
                captured[int(m.group(1))] = int(m.group(2)) / 1e6
                # The encoder keeps presentation times in whole microseconds.
                drawn_pts[int(m.group(3)) // 1000] = int(m.group(2)) / 1e6
            elif m := QUEUED_LINE.search(line):
                queued[int(m.group(1)) // 1000] = (int(m.group(2)) / 1e6, int(m.group(3)) / 1e6)
            elif m := SENT_LINE.search(line):
                sent[int(m.group(1)) // 1000] = int(m.group(3)) / 1e6
        phone.command("close")
        host.stop()
    shutil.rmtree(home, ignore_errors=True)
    # The host's own part, from its trace: drawn -> last packet sent, split into encoding, the
    # hand-offs around it (drawn -> queued for the driver, less the encode time) and the
    # driver's part (queued -> last packet sent). Frames of the first second are left out.
    host_part = []
    if drawn_pts:
        start = min(drawn_pts.values()) + 1000
        for pts, drawn in drawn_pts.items():
            if drawn < start or pts not in queued or pts not in sent:
                continue
            encode, at = queued[pts]
            host_part.append((sent[pts] - drawn, encode, at - drawn - encode, sent[pts] - at))
    first = marks["first_frame"]
    counted = [f for f in frames if f["index"] in captured and f["at"] >= first + 1000
               and (f["w"], f["h"]) == (width, height)]
    return {
        "latencies": [f["at"] - captured[f["index"]] for f in counted],
        # The network part: from the drawing to the arrival of the frame's last packet.
        "to_received": [f["received"] - captured[f["index"]] for f in counted
                        if f["received"] is not None],
        "host_part": host_part,
        # Chromium's own account of how long frames waited in its jitter buffer.
        "jitter_buffer": (stats.get("jitterBufferDelay") or 0, stats.get("jitterBufferEmittedCount")
                          or 0),
        "open_to_first_frame": marks["first_frame"] - marks["ws_open"],
        "answer_to_connected": marks["connected"] - marks["answer"],
        "frames": len(frames),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                   "quillmar-host"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
        phone = ChromiumPhone(tmp)
        try:
            for width, height in SIZES:
                lat, received, opened, connected, frames = [], [], [], [], 0
                host_part, jitter_delay, jitter_frames = [], 0.0, 0
                for _ in range(args.runs):
                    r = one_run(phone, args.host, tmp, width, height, args.seconds)
                    lat += r["latencies"]
                    received += r["to_received"]
                    host_part += r["host_part"]
                    jitter_delay += r["jitter_buffer"][0]
                    jitter_frames += r["jitter_buffer"][1]
                    opened.append(r["open_to_first_frame"])
                    connected.append(r["answer_to_connected"])
                    frames += r["frames"]
                print(f"{width}x{height}@{FPS}: glass-to-glass p50 {percentile(lat, 50):.1f} ms "
                      f"p95 {percentile(lat, 95):.1f} ms min {min(lat):.1f} ms over {len(lat)} "
                      f"frames (drawn to last packet received p50 "
                      f"{percentile(received, 50):.1f} ms) "
                      f"({frames} decoded); WebSocket open -> first frame median "
                      f"{statistics.median(opened):.0f} ms (runs {[round(x) for x in opened]}); "
                      f"answer -> connected median {statistics.median(connected):.0f} ms "
                      f"(runs {[round(x) for x in connected]})", flush=True)
                if jitter_frames:
                    print(f"{width}x{height}@{FPS}: Chromium jitter buffer mean delay "
                          f"{jitter_delay / jitter_frames * 1000:.1f} ms per frame over "
                          f"{jitter_frames} frames", flush=True)
                if host_part:
                    col = list(zip(*host_part))
                    print(f"{width}x{height}@{FPS}: host part (drawn -> last packet sent) p50 "
                          f"{percentile(col[0], 50):.1f} ms p95 {percentile(col[0], 95):.1f} ms "
                          f"over {len(host_part)} frames; encode p50 "
                          f"{percentile(col[1], 50):.1f} ms p95 {percentile(col[1], 95):.1f} ms; "
                          f"host part less encode p50 "
                          f"{percentile([h - e for h, e, _, _ in host_part], 50):.1f} ms p95 "
                          f"{percentile([h - e for h, e, _, _ in host_part], 95):.1f} ms "
                          f"(hand-offs around the encoder p50 {percentile(col[2], 50):.1f} ms, "
                          f"queued -> sent p50 {percentile(col[3], 50):.1f} ms)", flush=True)
        finally:
            phone.close()
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"machine load: {load}")


if __name__ == "__main__":
    main()
