#!/usr/bin/python3
"""The bandwidth estimate of several builds side by side, seen from outside by peers no one here
wrote. Each row's runs go round the builds in turn (A, B, C, then A, B, C, ...), so that what
the machine does meanwhile falls on every build alike, one run at a time; one table gives, for
each row and build, every run's figures and their range.

A build is a release build folder, NAME=DIR: its host/quillmar-host and its
webrtc/tests/interop/webrtc_interop_sender are all that is taken from it. The rig is this tree's
own: the aiortc phone of the end-to-end tests against a host (bench/stream_keyframes.py), and
the interop rig (webrtc/tests/interop/interop.py, run as bench/relay_rates.py runs it) between
the sender and aiortc or headless Chromium through its relay.

  climb  loopback, the aiortc phone asking 1280x720, 30 fps, 8000 kbit/s for 35 s from the answer
         (stream_keyframes.py's climb): the second the host's estimate (its "rtc stats" line of
         each second) first reaches 7200 kbit/s, the estimate at 15 s and at 30 s, and the
         kbit/s the phone decoded over seconds 5-30 (the NAL units its decoder took in; the
         filler data padded onto them, which the decoder skips, apart).
  wide   the rig with aiortc through a 40000 kbit/s relay, held 30 s: the estimate at the end
         (the mean of its last three seconds), aiortc's REMB then, the one over the other, and
         the rig's verdict (the estimate within 25 % of the smaller of the link and the REMB).
  fall   the rig with Chromium, the link falling from 8000 to 500 kbit/s at second 15, 45 s: the
         longest time from second 3 on in which Chromium's count of decoded frames did not grow
         (its getStats, read every 200 ms), the relay's drops outside the 10 s after the fall
         ("steady"), and the estimate's peak against the link of its second.
  rates  the rig with aiortc and with Chromium at each of --rates kbit/s, 30 s: the peak against
         the link, the relay's drops from second 5 on, and the estimate at the end, in kbit/s
         and against the cap (the smaller of the link and the peer's REMB).
  rise   the rig with both peers, the link rising from 1000 to 4000 kbit/s at second 15, 45 s:
         the estimate 30 s after the rise, in kbit/s and against the link, and aiortc's REMB at
         the end (which the estimate never passes).
  weak   stream_keyframes.py's link: the phone asking 1280x720, 30 fps, 20000 kbit/s behind an
         800 and a 1500 kbit/s link (20 ms each way), 33 s: keyframes the phone decoded, the
         most in one second from second 3 on, the longest pause of its picture from second 3
         on, and the drops of the relay and of the host's pacer. The bounds (at most 10
         keyframes, at most 2 in a second, no pause over 500 ms) are marked "over" when passed.

--load N runs N busy loops beside the measurement. Every run's raw output (the host's log, or
the rig's lines) is kept in --logs, with table.json: every run's figures, by row and build.

    bench/estimator_builds.py --build before=../earlier/build/release
                              --build after=build/release [--build ...]
                              [--runs 3] [--rows climb,wide,fall,rates,rise,weak]
                              [--rates 800,1500,4000,8000] [--load 0] [--logs DIR]

Each run of every row takes about 10 minutes a build, more than half of it rates: three runs
of three builds take about an hour and a half.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import types

import relay_rates
import stream_keyframes

ROWS = ["climb", "wide", "fall", "rates", "rise", "weak"]
CLIMB_KBPS = 8000
CLIMB_SECONDS = 35
WEAK_LINKS = [800, 1500]
WEAK_SECONDS = 33
# What the weak links must keep to.
MOST_KEYFRAMES = 10
MOST_IN_A_SECOND = 2
LONGEST_PAUSE_MS = 500


class Build:
    def __init__(self, text):
        self.name, _, folder = text.partition("=")
        if not self.name or not folder:
            raise argparse.ArgumentTypeError(f"{text!r}: want NAME=DIR")
        self.host = os.path.join(folder, "host", "quillmar-host")
        self.sender = os.path.join(folder, "webrtc", "tests", "interop",
                                   "webrtc_interop_sender")
        for path in (self.host, self.sender):
            if not os.access(path, os.X_OK):
                raise argparse.ArgumentTypeError(f"no {path}")


def phone_run(build, log, measure):
    """`measure(run)` against a host of the build, its log kept in `log`."""
    with tempfile.TemporaryDirectory(prefix="qm-bench-") as tmp:
        where = types.SimpleNamespace(host=build.host, log_dir=os.path.dirname(log))
        return stream_keyframes.measured(where, tmp, os.path.basename(log), measure)


def climb(build, log):
    r = phone_run(build, log,
                  lambda run: stream_keyframes.climb(run, CLIMB_KBPS, CLIMB_SECONDS))
    return {"reach_s": r["reach_s"], "bwe_15s": r["bwe_15s"], "bwe_30s": r["bwe_30s"],
            "decoded_kbps": r["decoded_kbps"], "filler_kbps": r["filler_kbps"], "raw": r}


def weak(kbps):
    def measure(build, log):
        r = phone_run(build, log, lambda run: stream_keyframes.link(run, kbps, WEAK_SECONDS))
        return {"keyframes": r["phone_keyframes"], "most": r["phone_most"],
                "pause_ms": round(r["pause_ms"]), "relay_drops": r["relay_dropped"],
                "pacer_drops": r["dropped"], "raw": r}
    return measure


def rig(peer, schedule, seconds):
    """A run of the interop rig through its relay; its figures as RELAY_FIGURES gives them."""
    def measure(build, log):
        f, verdict = relay_rates.run(build.sender, peer, schedule, seconds, log)
        if f is None:
            return {"verdict": verdict}
        remb = f.get("end_remb_bps")
        return {"end": round(f["end_bps"] / 1000), "cap": round(f["end_cap_bps"] / 1000),
                "end_cap": round(f["end_bps"] / f["end_cap_bps"], 2),
                "remb": None if remb is None else round(remb / 1000),
                "peak": round(f["peak_bps"] / 1000), "peak_ratio": f["peak_ratio"],
                "drops": f["drops"], "offered": f["offered"],
                "steady_drops": f["steady_drops"], "pause_s": f.get("longest_pause_s"),
                "after": (round(f["after_change_bps"] / 1000)
                          if f.get("after_change_bps") is not None else None),
                "after_ratio": f.get("after_change_ratio"), "verdict": verdict, "raw": f}
    return measure


def cases(row, args):
    """(label, measure(build, log) -> figures, [(figure, title)]) of each line of a row."""
    rig_end = [("end", "end kbit/s"), ("end_cap", "end/cap")]
    if row == "climb":
        return [("climb", climb, [("reach_s", f"{round(0.9 * CLIMB_KBPS)} at s"),
                                  ("bwe_15s", "at 15 s"), ("bwe_30s", "at 30 s"),
                                  ("decoded_kbps", "decoded kbit/s 5-30 s"),
                                  ("filler_kbps", "filler kbit/s")])]
    if row == "wide":
        return [("wide aiortc 40000", rig("aiortc", "40000@0", 30),
                 [("end", "at 30 s"), ("remb", "REMB"), ("end_cap", "/REMB"),
                  ("verdict", "verdict")])]
    if row == "fall":
        return [("fall chromium 8000>500@15", rig("chromium", "8000@0,500@15", 45),
                 [("pause_s", "longest pause s"), ("steady_drops", "steady drops"),
                  ("peak_ratio", "peak/link"), ("verdict", "verdict")])]
    if row == "rates":
        return [(f"rates {peer} {kbps}", rig(peer, f"{kbps}@0", 30),
                 [("peak_ratio", "peak/link"), ("drops", "drops from 5 s")] + rig_end +
                 [("verdict", "verdict")])
                for peer in ("aiortc", "chromium") for kbps in args.rates.split(",")]
    if row == "rise":
        return [(f"rise {peer} 1000>4000@15", rig(peer, "1000@0,4000@15", 45),
                 [("after", "+30 s kbit/s"), ("after_ratio", "/link"),
                  ("remb", "REMB at the end"), ("verdict", "verdict")])
                for peer in ("aiortc", "chromium")]
    if row == "weak":
        return [(f"weak {kbps}", weak(kbps),
                 [("keyframes", f"keyframes (<= {MOST_KEYFRAMES})"),
                  ("most", f"most in a second (<= {MOST_IN_A_SECOND})"),
                  ("pause_ms", f"longest pause ms (<= {LONGEST_PAUSE_MS})"),
                  ("relay_drops", "relay drops"), ("pacer_drops", "pacer drops")])
                for kbps in WEAK_LINKS]
    raise ValueError(row)


def over(figures):
    """The weak-link bounds a run passed."""
    bounds = [("keyframes", MOST_KEYFRAMES), ("most", MOST_IN_A_SECOND),
              ("pause_ms", LONGEST_PAUSE_MS)]
    return [k for k, most in bounds if figures.get(k) is not None and figures[k] > most]


def shown(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, str):
        # The rig's verdict: its reason stays in the run's line and the JSON.
        return value.split(":")[0]
    return str(value)


def cell(runs, key):
    """Each run's value of a figure, and their range where there are several numbers."""
    values = [r.get(key) for r in runs]
    text = ", ".join(shown(v) for v in values)
    numbers = [v for v in values if isinstance(v, (int, float))]
    if len(numbers) > 1:
        text += f" ({shown(min(numbers))}-{shown(max(numbers))})"
    return text


def table(lines, builds):
    print("| row | build | figures: each run (min-max) |")
    print("|---|---|---|")
    for label, figures, results in lines:
        for build in builds:
            runs = results[build.name]
            cells = [f"{title}: {cell(runs, key)}" for key, title in figures]
            flagged = [n + 1 for n, r in enumerate(runs) if over(r)]
            if flagged:
                cells.append(f"over the bounds in run {', '.join(map(str, flagged))}")
            print(f"| {label} | {build.name} | {'; '.join(cells)} |", flush=True)


def measure(args, logs):
    everything = {"builds": {b.name: {"host": b.host, "sender": b.sender} for b in args.build},
                  "runs": args.runs, "load": args.load, "rows": {}}
    lines = []
    for row in args.rows:
        for label, run, figures in cases(row, args):
            results = {b.name: [] for b in args.build}
            lines.append((label, figures, results))
            everything["rows"][label] = results
            for n in range(1, args.runs + 1):
                for build in args.build:
                    log = os.path.join(logs, f"{label.replace(' ', '_').replace('>', 'to')}"
                                             f"_{build.name}_{n}.log")
                    try:
                        got = run(build, log)
                    except Exception as e:  # a run that broke is shown, and the rest go on
                        got = {"verdict": f"broke: {type(e).__name__}: {e}"}
                    results[build.name].append(got)
                    brief = {k: v for k, v in got.items() if k != "raw"}
                    print(f"{label} {build.name} run {n}: {brief}", flush=True)
                    with open(os.path.join(logs, "table.json"), "w") as f:
                        json.dump(everything, f, indent=1)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", type=Build, action="append", required=True,
                    metavar="NAME=DIR", help="a release build folder, named (repeat)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rows", default=",".join(ROWS),
                    type=lambda t: [r for r in t.split(",") if r],
                    help=f"of {','.join(ROWS)}")
    ap.add_argument("--rates", default="800,1500,4000,8000", help="the links of rates, kbit/s")
    ap.add_argument("--load", type=int, default=0, help="busy loops beside the measurement")
    ap.add_argument("--logs", help="where each run's output is kept (default: a new folder)")
    args = ap.parse_args()
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        ap.error(f"no row {unknown}: rows are {','.join(ROWS)}")
    if len({b.name for b in args.build}) != len(args.build):
        ap.error("two builds of one name")
    logs = args.logs or tempfile.mkdtemp(prefix="estimator-builds-")
    os.makedirs(logs, exist_ok=True)
    print(f"logs in {logs}", flush=True)
    load = stream_keyframes.Load(args.load) if args.load else None
    try:
        lines = measure(args, logs)
        # While the busy loops still run.
        uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    finally:
        if load:
            load.stop()
    table(lines, args.build)
    print(f"machine load: {uptime}")
    print(f"every figure: {os.path.join(logs, 'table.json')}")


if __name__ == "__main__":
    sys.exit(main())
