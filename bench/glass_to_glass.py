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
FRAME_LINE = re.compile(r"synthetic frame index=(\d+) captured_ns=(\d+)")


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
    env = {"QUILLMAR_LOG": "info,quillmar_media::synthetic=trace"}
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
        phone.decoded(since, int(seconds * FPS * 0.9), timeout=seconds * 3 + 10)
        marks = phone.marks(since)
        frames = phone.frames(since)
        captured = {}
        for line in host.stderr_lines:
            m = FRAME_LINE.search(line)
            if m:
                captured[int(m.group(1))] = int(m.group(2)) / 1e6
        phone.command("close")
        host.stop()
    shutil.rmtree(home, ignore_errors=True)
    first = marks["first_frame"]
    counted = [f for f in frames if f["index"] in captured and f["at"] >= first + 1000
               and (f["w"], f["h"]) == (width, height)]
    return {
        "latencies": [f["at"] - captured[f["index"]] for f in counted],
        # The network part: from the drawing to the arrival of the frame's last packet.
        "to_received": [f["received"] - captured[f["index"]] for f in counted
                        if f["received"] is not None],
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
                for _ in range(args.runs):
                    r = one_run(phone, args.host, tmp, width, height, args.seconds)
                    lat += r["latencies"]
                    received += r["to_received"]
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
        finally:
            phone.close()
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"machine load: {load}")


if __name__ == "__main__":
    main()
