#!/usr/bin/python3
"""The bandwidth estimate behind a weak link, seen by peers no one here wrote: the interop rig
(webrtc/tests/interop/interop.py with --hold) streams through its relay at each rate and each
rate schedule, against aiortc (receiver reports and REMB only) and headless Chromium
(transport-wide feedback), one run at a time, and the table gives per run:

  end      the estimate at the end (the mean of its last three seconds), kbit/s
  cap      the smaller of the link and the peer's REMB at the end, kbit/s
  peak     the highest estimate from second 5 on, against the link's rate of its second
  drops    the relay's drops from second 5 on, in all and outside the 10 s after a change of
           the link's rate ("steady")
  low      the longest stretch (s) from second 5 on, outside the 10 s after a change, of an
           estimate under 60 % of the smaller of the link and the peer's REMB
  +30 s    with a schedule: the estimate 30 s after the last change, against the link then
  pause    with Chromium: the longest time (s) from second 3 on in which its count of decoded
           frames did not grow (from its getStats, read every 200 ms)
  verdict  the rig's own judgement of the run (--hold: steady drops under 0.3 %, peak at most
           1.1 x the link)

    bench/relay_rates.py [--sender build/release/webrtc/tests/interop/webrtc_interop_sender]
                         [--runs 2] [--peers aiortc,chromium] [--rates 800,1500,4000,8000]
                         [--seconds 30] [--schedules 4000@0,1000@15 1000@0,4000@15]
                         [--schedule-seconds 45] [--logs DIR]

Each run's own lines (the estimate and the relay's counts of every second) are kept in --logs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(ROOT, "webrtc", "tests", "interop", "interop.py")


def run(sender, peer, schedule, seconds, log_path):
    """One run of the rig; its figures (or None) and its verdict."""
    cmd = ["/usr/bin/python3", RIG, sender, peer, "--relay-schedule", schedule,
           "--hold", str(seconds)]
    with open(log_path, "w") as err:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=err, text=True,
                              timeout=seconds + 120)
    figures = None
    for line in proc.stdout.splitlines():
        if line.startswith("RELAY_FIGURES "):
            figures = json.loads(line[len("RELAY_FIGURES "):])
    verdict = "pass" if proc.returncode == 0 else "FAIL"
    if proc.returncode != 0:
        with open(log_path) as f:
            failed = [l for l in f if l.startswith("INTEROP FAILED")]
        if failed:
            verdict = "FAIL: " + failed[-1].split(": ", 1)[-1].strip()
    return figures, verdict


def percent(part, whole):
    return f"{100 * part / whole:.2f}" if whole else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sender",
                    default=os.path.join(ROOT, "build", "release", "webrtc", "tests", "interop",
                                         "webrtc_interop_sender"))
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--peers", default="aiortc,chromium")
    ap.add_argument("--rates", default="800,1500,4000,8000")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--schedules", nargs="*", default=["4000@0,1000@15", "1000@0,4000@15"])
    ap.add_argument("--schedule-seconds", type=int, default=45)
    ap.add_argument("--logs", help="where each run's lines are kept (default: a new folder)")
    args = ap.parse_args()
    if not os.access(args.sender, os.X_OK):
        sys.exit(f"no sender at {args.sender}: cmake --preset release && "
                 f"cmake --build --preset release --target webrtc_interop_sender")
    logs = args.logs or tempfile.mkdtemp(prefix="relay-rates-")
    os.makedirs(logs, exist_ok=True)
    cases = [(f"{r}@0", args.seconds) for r in args.rates.split(",") if r] + \
        [(s, args.schedule_seconds) for s in args.schedules]
    header = (f"{'peer':8} {'link kbit/s':16} {'run':>3} {'end':>6} {'cap':>6} {'end/cap':>7} "
              f"{'peak':>6} {'/link':>5} {'drops %':>7} {'steady %':>8} {'low s':>5} "
              f"{'+30 s':>6} {'/link':>5} {'pause':>5}  verdict")
    print(f"logs in {logs}", flush=True)
    print(header, flush=True)
    for peer in args.peers.split(","):
        for schedule, seconds in cases:
            for i in range(1, args.runs + 1):
                name = f"{peer}_{schedule.replace(',', '_').replace('@', 'at')}_{i}.log"
                f, verdict = run(args.sender, peer, schedule, seconds, os.path.join(logs, name))
                link = schedule[:-2] if schedule.endswith("@0") else schedule
                if f is None:
                    print(f"{peer:8} {link:16} {i:3}  no figures  {verdict}", flush=True)
                    continue
                later = f.get("after_change_bps")
                pause = f.get("longest_pause_s")
                print(f"{peer:8} {link:16} {i:3} {f['end_bps'] / 1000:6.0f} "
                      f"{f['end_cap_bps'] / 1000:6.0f} {f['end_bps'] / f['end_cap_bps']:7.2f} "
                      f"{f['peak_bps'] / 1000:6.0f} {f['peak_ratio']:5.2f} "
                      f"{percent(f['drops'], f['offered']):>7} "
                      f"{percent(f['steady_drops'], f['steady_offered']):>8} "
                      f"{f['longest_low_s']:5d} "
                      f"{later / 1000 if later else 0:6.0f} "
                      f"{f.get('after_change_ratio', 0):5.2f} "
                      f"{'-' if pause is None else f'{pause:.1f}':>5}  {verdict}", flush=True)


if __name__ == "__main__":
    main()
