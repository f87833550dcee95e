#!/usr/bin/python3
"""Interoperability test of the WebRTC engine against peers no one here wrote.

The sender program (C++, our engine over real UDP on 127.0.0.1) streams an H.264 Constrained
Baseline file made by ffmpeg at test time to:
  aiortc    Debian's python3-aiortc in this process; it must decode at least 60 frames in order.
  chromium  headless Chromium on a page served from 127.0.0.1; getStats must show at least 60
            decoded frames, and a PLI (provoked by starting the stream on a delta frame) must be
            answered by a keyframe. Its answer must keep the playout-delay header extension at the
            id offered: the sender's packets ask it to render each frame as soon as it is decoded,
            and its statistics must show it did (the time its jitter buffer held each frame is
            under 0.3 of its own target delay).

In the same run the peer opens the three pre-negotiated data channels ("ptr" 1 unordered without
retransmissions, "input" 2 and "ctl" 3 ordered and reliable) and sends on each: empty text and
binary, one byte of each, a text, 1000 bytes, and 65536 bytes on "ctl". The sender writes every
message back on its channel: the peer checks the echoes, the test checks the sender's hashes of
what it received. Then the peer closes "ctl" and the sender must report it closed.

Signalling goes through the sender's standard input and output. All traffic stays on loopback:
no ICE servers, mDNS host-name hiding off in Chromium, only loopback candidates forwarded.
The whole run is bounded by LIMIT seconds and fails with a clear message after that.

With --session, the sender is the program of the rtc library's sessions (HostSession with its
driver, video queue and sockets), one session per address given, all in one process: each gets
its own aiortc peer in this process (or, alone, Chromium). Each session must also report its
three channels open, answer a PLI (aiortc sends one through its RTCP path once 60 frames are
decoded) with KeyframeNeeded(PeerPli) and a keyframe, and end with Disconnected(RemoteClosed)
when the peer closes "ctl"; the program must then exit 0 (under ThreadSanitizer: no report).

With --relay-kbps, the media passes a relay of the tests' own in a child process
(tests/support/udp_relay.py): a UDP forwarder on 127.0.0.1 between the sender and the peer that lets the sender's datagrams through a
token bucket at that rate with a bounded queue (the rest is dropped); the peer's datagrams go back
unshaped. The sender estimates the bandwidth and offers more than the relay lets through; after
SETTLE seconds the estimate (the mean of its last three one-second samples) must lie within 25 %
of the relay's rate, or of the peer's own estimate (REMB) where that is lower, and the relay must
have dropped under 3 % of the sender's datagrams in the last 5 s. The estimate is printed once a
second with the peer's REMB beside it, its loss- and delay-based parts, the relay's drops, how long
the relay and the sender were held up (on a loaded machine a process that is not scheduled delays
the datagrams as a queue would, and the delay-based part reads that as congestion), and, with
Chromium, what its getStats counted in that second (frames decoded and dropped, keyframes, NACKs,
PLIs, retransmissions, freezes, jitter-buffer delay per frame).

With --relay-schedule (4000@0,1000@15: kbit/s from that second after the connection on) the
relay's rate changes mid-stream. Over 1750 kbit/s the sender asks for twice the fastest rate, so
that the link stays the limit.

With --hold SECONDS (and a relay), the stream goes on through the relay that long, and the
estimate must also hold near the link once the start's overshoot is over: from second 5 on, and
outside the 10 s after a change of the rate, the relay drops under 0.3 % of the sender's datagrams
and the estimate never passes 1.1 times the link's rate. Each relayed run prints its figures
(peak, drops, the longest stretch under 60 % of the smaller of the link and the peer's REMB, the
peer's REMB at the end and, with Chromium, the longest its decoded frames stood still from second
3 on) on a RELAY_FIGURES line before the verdict, for bench/relay_rates.py.
"""
import argparse
import asyncio
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from aiortc_peer import CHANNELS, create_channels, receive_frames, use_loopback  # noqa: E402
from chromium import Chromium, PageHandler, PageServer  # noqa: E402
from pauses import longest_pause  # noqa: E402
from udp_relay import Relay, rewrite_candidate, rewrite_candidates  # noqa: E402

LIMIT = float(os.environ.get("INTEROP_LIMIT", "60"))
MIN_FRAMES = 60
SETTLE = float(os.environ.get("INTEROP_SETTLE", "10"))  # seconds through the relay before the verdict
OFFER_KBPS = 3500    # what the sender would send without a limit, at least
MIN_KBPS = 300       # the estimate's lower bound
BWE_KBPS = f"3500,{MIN_KBPS},5000"  # the estimate's start and bounds for the least offer


class Failure(Exception):
    pass


def log(*args):
    print("[interop]", *args, file=sys.stderr, flush=True)


def make_stream(tmp):
    out = os.path.join(tmp, "stream.h264")
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
           "-i", "testsrc=size=640x360:rate=30", "-t", "5", "-c:v", "libx264",
           "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30",
           "-bsf:v", "h264_mp4toannexb", "-f", "h264", out]
    subprocess.run(cmd, check=True, timeout=30)
    return out


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return f"{h:08x}"


def plan(label):
    """The messages the peer sends on a channel: (binary, bytes)."""
    m = [(False, b""), (True, b""), (False, b"x"), (True, b"\x07"),
         (False, f"hello {label}".encode()), (True, bytes((i * 7 + 3) & 255 for i in range(1000)))]
    if label == "ctl":
        m.append((True, bytes((i * 13 + 1) & 255 for i in range(65536))))
    return m


def check_sender_received(sender):
    """Every planned message reached the engine whole: its hash is in the sender's lines."""
    got = {}
    for line in sender.events("CHANNEL_DATA "):
        _, cid, kind, length, digest = line.split()
        got.setdefault(int(cid), []).append((kind == "binary", int(length), digest))
    for label, cid in CHANNELS:
        want = sorted((b, len(d), fnv1a(d)) for b, d in plan(label))
        if sorted(got.get(cid, [])) != want:
            raise Failure(f"engine received on {label}: {got.get(cid)}, want {want}")


def is_loopback_candidate(line):
    parts = line.split()
    return len(parts) > 5 and (parts[4].startswith("127.") or parts[4] == "::1")


def write_line(proc, line):
    """One line to a child's standard input; a child that has gone is not an error here."""
    try:
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass


class Lines:
    """The output lines of one side under test (the sender, or one session of the session host),
    in a queue and a history."""

    def __init__(self):
        self.lines = queue.Queue()
        self.history = []

    def put(self, line):
        if line is not None:
            if not line.startswith("OFFER "):
                log(f"{self.name}:", line)
            self.history.append(line)
        self.lines.put(line)

    def wait_for(self, prefix, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{self.name} gave no {prefix!r} line in time")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"{self.name} ended before {prefix!r}")
            if line.startswith("ERROR"):
                raise Failure(f"{self.name}: {line}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def events(self, prefix):
        return [l for l in list(self.history) if l.startswith(prefix)]

    def wait_history(self, line, deadline):
        while time.monotonic() < deadline:
            if line in self.history:
                return
            for l in list(self.history):
                if l.startswith("ERROR"):
                    raise Failure(f"{self.name}: {l}")
            time.sleep(0.05)
        raise Failure(f"{self.name} gave no {line!r} line in time")


class Sender(Lines):
    """The C++ sender of the engine alone as a child process."""
    name = "sender"
    session = False
    closed_line = "CHANNEL_CLOSED 3"
    pli_line = "KEYFRAME_REQUEST pli"

    def __init__(self, binary, stream, extra):
        super().__init__()
        self.proc = subprocess.Popen([binary, stream, "--limit-seconds", str(int(LIMIT))] + extra,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.put(line.rstrip("\n"))
        self.put(None)

    def send(self, line):
        write_line(self.proc, line)

    def stop(self):
        self.send("QUIT")
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class SessionHost:
    """The program of rtc sessions as a child process: one session per bind address, all at once;
    its lines carry the session's index and are sorted into one SessionLines each."""

    def __init__(self, binary, stream, binds, extra):
        self.binds = binds
        self.proc = subprocess.Popen([binary, stream, "--bind", ",".join(binds),
                                      "--limit-seconds", str(int(LIMIT))] + extra,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.sessions = [SessionLines(self, i, b) for i, b in enumerate(binds)]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            index, _, rest = line.partition(" ")
            if index.isdigit() and int(index) < len(self.sessions):
                self.sessions[int(index)].put(rest)
            else:
                log("session host:", line)
                if line.startswith("ERROR"):
                    for s in self.sessions:
                        s.put(line)
        for s in self.sessions:
            s.put(None)

    def send(self, line):
        with self.lock:
            write_line(self.proc, line)

    def stop(self):
        """Ends the program (every session has normally ended by then); its exit status, which
        is not 0 after an error or a ThreadSanitizer report."""
        self.send("QUIT")
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "killed after 15 s"


class SessionLines(Lines):
    session = True
    closed_line = "DISCONNECTED RemoteClosed"
    pli_line = "KEYFRAME_NEEDED PeerPli"

    def __init__(self, host, index, bind):
        super().__init__()
        self.host = host
        self.index = index
        self.bind = bind
        self.name = f"session {index} ({bind})"

    def send(self, line):
        self.host.send(f"{self.index} {line}")


def check_channels_opened(sender):
    opened = sorted(sender.events("CHANNEL_OPEN "))
    want = sorted(f"CHANNEL_OPEN {cid} {label}" for label, cid in CHANNELS)
    if opened != want:
        raise Failure(f"{sender.name} opened {opened}, want {want}")


def filter_answer(sdp, family=None):
    # Only loopback candidates reach the engine (the host's address filter does the same); with
    # a family ("4" or "6"), only those of it.
    lines = sdp.split("\r\n")
    return "\r\n".join(l for l in lines if not l.startswith("a=candidate:")
                        or (is_loopback_candidate(l[2:]) and family_matches(l[2:], family)))


def family_matches(candidate, family):
    return family is None or (":" in candidate.split()[4]) == (family == "6")


def offer_family(sdp):
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:"):
            return "6" if ":" in line.split()[4] else "4"
    return None


def receiver_seconds(history, connected_at, seconds):
    """Chromium's own account of each second of the stream from its inbound-rtp reports
    (`history`: (when, stats)): what changed in that second, and the jitter-buffer delay per
    frame it emitted (ms)."""
    counters = ["framesDecoded", "keyFramesDecoded", "framesDropped", "nackCount", "pliCount",
                "packetsLost", "retransmittedPacketsReceived", "freezeCount"]

    def at(t):
        """The last report made by connected_at + t."""
        before = [st for when, st in history if when <= connected_at + t]
        return before[-1] if before else {}
    rows = []
    for t in seconds:
        a, b = at(t - 1), at(t)
        row = {k: (b.get(k) or 0) - (a.get(k) or 0) for k in counters}
        frames = (b.get("jitterBufferEmittedCount") or 0) - (a.get("jitterBufferEmittedCount") or 0)
        delay = (b.get("jitterBufferDelay") or 0) - (a.get("jitterBufferDelay") or 0)
        row["jitter_ms"] = round(delay * 1000 / frames, 1) if frames else None
        rows.append(row)
    return rows


def link_at(t):
    """The relay's rate (kbit/s) by the schedule at second `t` after the connection."""
    rate = SCHEDULE[0][1]
    for at, kbps in SCHEDULE:
        if at <= t:
            rate = kbps
    return rate


def after_change(t):
    """Whether second `t` lies within CHANGE_GRACE seconds after a change of the link's rate."""
    return any(0 < at <= t < at + CHANGE_GRACE for at, _ in SCHEDULE)


def watch_relay(sender, relay, peer, deadline, peer_history=None):
    """Streams through the relay for SETTLE seconds after the connection, changing its rate as the
    schedule says, and judges the result. With `peer_history` (Chromium's reports), each second's
    line carries what the peer counted."""
    connected = float(sender.wait_for("CONNECTED ", deadline))
    connected_at = time.monotonic()
    end = connected_at + SETTLE + 0.5
    if end > deadline:
        raise Failure("no time left to stream through the relay")
    changes = [(at, kbps) for at, kbps in SCHEDULE if at > 0]
    while time.monotonic() < end:
        while changes and time.monotonic() >= connected_at + changes[0][0]:
            at, kbps = changes.pop(0)
            relay.set_rate(kbps)
            log(f"the relay's rate is {kbps} kbit/s from second "
                f"{time.monotonic() - connected_at:.2f}")
        wake = connected_at + changes[0][0] if changes else end
        time.sleep(max(0.0, min(0.2, wake - time.monotonic())))
        if sender.proc.poll() is not None:
            raise Failure("sender ended while streaming")
    offset = int(connected_at - relay.started)  # relay second of the connection
    relay.poll(through=offset + int(SETTLE))
    curve = []
    # (delay-based part, the sender's latest frame in ms, what got through by the last receiver
    # report) of each second
    late = []
    for line in sender.events("ESTIMATE "):
        fields = line.split()[1:9]
        # A sender from before the count of what got through by the last receiver report
        # prints none: it shows as unknown, as before the first report.
        fields += ["-1"] * (8 - len(fields))
        t, est, sent, remb, loss_based, delay_based, latest, delivered = fields
        curve.append((float(t), int(est), int(sent), int(remb), int(loss_based)))
        late.append((int(delay_based), float(latest), int(delivered)))
    if not curve:
        raise Failure("the sender printed no estimate")
    log(f"{peer} through a {SCHEDULE_TEXT} kbit/s relay: second, estimate kbit/s, sent kbit/s, "
        f"peer's REMB kbit/s, loss-based kbit/s, delay-based kbit/s, relay drops, the relay's "
        f"longest stall ms, the sender's latest frame ms, kbit/s the relay delivered, kbit/s "
        f"delivered by the last receiver report")
    if peer_history is not None:
        log(f"  {peer}'s count of each second: frames decoded, keyframes, dropped, NACKs, PLIs, "
            f"lost, retransmissions received, freezes, jitter-buffer delay per frame ms")
    peer_rows = receiver_seconds(peer_history, connected_at, [c[0] for c in curve]) \
        if peer_history is not None else [None] * len(curve)
    for (t, est, sent, remb, loss_based), (delay_based, latest, delivered), row in zip(
            curve, late, peer_rows):
        c = relay.counts.get(offset + int(t) - 1, [0, 0, 0, 0])
        remb_text = f"{remb / 1000:8.0f}" if remb >= 0 else "       -"
        peer_text = ""
        if row is not None:
            peer_text = "  | " + " ".join(f"{row[k]:3d}" for k in list(row)[:-1]) + \
                f" {row['jitter_ms']}"
        log(f"  {t:5.1f} {est / 1000:8.0f} {sent / 1000:8.0f} {remb_text} {loss_based / 1000:8.0f}"
            f" {delay_based / 1000:8.0f} {c[1]:4d}/{c[0]} {c[2]:4d} {latest:6.1f}"
            f" {c[3] * 8 / 1000:8.0f} {delivered / 1000 if delivered >= 0 else -1:8.0f}"
            f"{peer_text}")
    # The estimate saws around the capacity: judge the mean of its last three seconds.
    last = [c for c in curve if SETTLE - 2.5 <= c[0] <= SETTLE + 0.5]
    final = [e for t, e, *_ in last]
    if len(final) < 3:
        raise Failure(f"no estimate after {SETTLE:.0f} s: {curve}")
    estimate = sum(final) // len(final)
    window = [relay.counts.get(s, [0, 0, 0]) for s in range(offset + int(SETTLE) - 5,
                                                         offset + int(SETTLE))]
    offered = sum(c[0] for c in window)
    dropped = sum(c[1] for c in window)
    drop_rate = dropped / offered if offered else 1.0
    # The peer's own receive-side estimate (REMB) is a cap the sender honours: where the peer
    # says less than the link carries (aiortc's estimate falls when its CPU is starved), the
    # estimate must follow the smaller of the two, kept within the sender's bounds.
    cap = link_at(SETTLE) * 1000
    rembs = [remb for _, _, _, remb, _ in last if remb >= 0]
    if len(rembs) == len(last):
        cap = min(cap, sum(rembs) // len(rembs))
    cap = max(cap, MIN_KBPS * 1000)
    figures = relay_figures(curve, relay, offset)
    figures.update({"peer": peer, "schedule": SCHEDULE_TEXT, "seconds": SETTLE,
                    "end_bps": estimate, "end_cap_bps": cap,
                    "end_remb_bps": sum(rembs) // len(rembs) if rembs else None})
    if peer_history is not None:
        figures.update(decoded_pause(peer_history, connected_at))
    # The figures of the run before its verdict, for bench/relay_rates.py.
    print("RELAY_FIGURES " + json.dumps(figures), flush=True)
    if abs(estimate - cap) > 0.25 * cap:
        raise Failure(f"estimate {estimate} bit/s after {SETTLE:.0f} s is not within 25 % of "
                      f"{cap} (the smaller of the relay's rate and the peer's REMB)")
    if drop_rate >= 0.03:
        raise Failure(f"the relay dropped {dropped} of {offered} datagrams in the last 5 s")
    result = {"connected_ms": connected, "estimate_bps": estimate, "cap_bps": cap,
              "estimate_at_settle": final[-1],
              "drop_rate_last_5s": round(drop_rate, 4), "offered_last_5s": offered}
    if HOLD:
        result.update(judge_hold(figures))
    return result


def relay_figures(curve, relay, offset):
    """What a run through the relay shows from second HOLD_FROM on: the peak of the estimate
    against the link's rate of its second, the relay's drops, and the longest stretch (in
    seconds) of an estimate under 60 % of the smaller of the link and the peer's REMB. The
    CHANGE_GRACE seconds after a change of the link's rate are left out of the peak, the
    stretches and the judged drops (the estimate cannot know of the change before its
    feedback), and are counted in the drops in all. With a change, also the estimate
    AFTER_CHANGE seconds after the last one, against the link then."""
    judged = [(t, est, remb) for t, est, _, remb, _ in curve if t > HOLD_FROM]
    steady = [(t, est, remb) for t, est, remb in judged if not after_change(t - 0.5)]
    peak_ratio, peak_at, peak_bps = 0.0, None, 0
    for t, est, _ in steady:
        ratio = est / (link_at(t - 0.5) * 1000)
        if ratio > peak_ratio:
            peak_ratio, peak_at, peak_bps = ratio, t, est
    longest, run, low_at = 0, 0, None
    for t, est, remb in judged:
        cap = link_at(t - 0.5) * 1000
        if remb >= 0:
            cap = min(cap, remb)
        if not after_change(t - 0.5) and est < 0.6 * max(cap, MIN_KBPS * 1000):
            run += 1
            if run > longest:
                longest, low_at = run, t
        else:
            run = 0
    seconds = range(offset + HOLD_FROM, offset + int(SETTLE))
    counts = {s: relay.counts.get(s, [0, 0, 0, 0]) for s in seconds}
    offered = sum(c[0] for c in counts.values())
    dropped = sum(c[1] for c in counts.values())
    kept = [c for s, c in counts.items() if not after_change(s - offset + 0.5)]
    figures = {"peak_bps": peak_bps, "peak_ratio": round(peak_ratio, 3), "peak_at": peak_at,
               "drops": dropped, "offered": offered,
               "drop_rate": round(dropped / offered, 4) if offered else None,
               "steady_drops": sum(c[1] for c in kept),
               "steady_offered": sum(c[0] for c in kept),
               "longest_low_s": longest, "longest_low_until": low_at}
    figures["steady_drop_rate"] = round(figures["steady_drops"] / figures["steady_offered"], 4) \
        if figures["steady_offered"] else None
    changes = [at for at, _ in SCHEDULE if at > 0]
    if changes:
        at = changes[-1] + AFTER_CHANGE
        later = [est for t, est, *_ in curve if at - 0.5 <= t <= at + 1.5]
        if later:
            figures["after_change_s"] = at
            figures["after_change_bps"] = later[0]
            figures["after_change_ratio"] = round(later[0] / (link_at(at) * 1000), 3)
    return figures


def decoded_pause(history, connected_at):
    """The longest time from second PAUSE_FROM on in which the peer's count of decoded frames
    did not grow: the picture a viewer saw stand still. Chromium reports every 200 ms, so the
    figure is to that much."""
    grew = []
    last = None
    for when, stats in history:
        frames = stats.get("framesDecoded")
        if frames is None:
            continue
        if last is not None and frames > last:
            grew.append(when - connected_at)
        last = frames
    ms, until = longest_pause(grew, PAUSE_FROM, SETTLE)
    return {"longest_pause_s": round(ms / 1000, 2), "longest_pause_until": round(until, 2)}


def judge_hold(figures):
    """With --hold: once the start's overshoot is over (from second HOLD_FROM on), and outside
    the seconds just after a change of the link's rate, the relay drops under 0.3 % of the
    sender's datagrams and the estimate never passes 1.1 times the link's rate."""
    log(f"hold from {HOLD_FROM} s to {SETTLE:.0f} s: {figures}")
    offered, dropped = figures["steady_offered"], figures["steady_drops"]
    if not offered or dropped >= 0.003 * offered:
        raise Failure(f"the relay dropped {dropped} of {offered} datagrams from second "
                      f"{HOLD_FROM} to {SETTLE:.0f}")
    if figures["peak_ratio"] > 1.1:
        raise Failure(f"the estimate reached {figures['peak_bps']} bit/s at second "
                      f"{figures['peak_at']}, past 1.1 times the link's rate then")
    return {"hold_drops": dropped, "hold_offered": offered,
            "hold_drop_rate": figures["steady_drop_rate"], "hold_peak_bps": figures["peak_bps"]}


SCHEDULE = [(0, 0)]  # (second after the connection, the relay's rate in kbit/s from then)
SCHEDULE_TEXT = ""
HOLD = False
HOLD_FROM = 5  # the second from which --hold judges: the start's overshoot is over by then
# The second from which a pause of the decoded frames counts: the first picture has come by then.
PAUSE_FROM = 3
CHANGE_GRACE = 10  # seconds after a change of the link's rate that --hold leaves out
AFTER_CHANGE = 30  # where the estimate is compared with the changed link


# --------------------------------------------------------------------------------------------
# aiortc

def video_ssrc(sdp):
    for line in sdp.split("\r\n"):
        if line.startswith("a=ssrc:"):
            return int(line[7:].split()[0])
    raise Failure("the offer names no SSRC")


async def run_aiortc(sender, deadline, relay=None):
    use_loopback(("127.0.0.1", "::1"))
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pts = []
    enough = asyncio.Event()
    channels = create_channels(pc)
    echoes = {}
    for label, ch in channels.items():
        echoes[label] = []

        def on_message(msg, label=label):
            echoes[label].append((False, msg.encode()) if isinstance(msg, str) else (True, bytes(msg)))
        ch.on("message", on_message)

    @pc.on("track")
    def on_track(track):
        def on_frame(frame):
            pts.append(frame.pts)
            if len(pts) >= MIN_FRAMES:
                enough.set()
        receive_frames(track, on_frame)

    def wait_line(line, before, until):
        """Waits until `line` came more often than `before` times."""
        while len([l for l in list(sender.history) if l == line]) <= before:
            if time.monotonic() > until:
                raise Failure(f"{sender.name} gave no {line!r} line in time")
            for l in list(sender.history):
                if l.startswith("ERROR"):
                    raise Failure(f"{sender.name}: {l}")
            time.sleep(0.02)

    try:
        offer = json.loads(await loop.run_in_executor(None, sender.wait_for, "OFFER ", deadline))
        family = offer_family(offer)
        if relay:
            offer = relay.offer(offer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer = filter_answer(pc.localDescription.sdp, family)
        if relay:
            answer = rewrite_candidates(answer, relay.port_a)
        sender.send("ANSWER " + json.dumps(answer))
        if relay:
            return await loop.run_in_executor(None, watch_relay, sender, relay, "aiortc", deadline)
        connected = await loop.run_in_executor(None, sender.wait_for, "CONNECTED ", deadline)
        dc_start = time.monotonic()
        while any(ch.readyState != "open" for ch in channels.values()):
            if time.monotonic() > deadline:
                raise Failure("aiortc data channels did not open: "
                              f"{ {l: c.readyState for l, c in channels.items()} }")
            await asyncio.sleep(0.02)
        for label, _ in CHANNELS:
            for binary, data in plan(label):
                channels[label].send(data if binary else data.decode())
        while any(len(echoes[l]) < len(plan(l)) for l, _ in CHANNELS):
            if time.monotonic() > deadline:
                raise Failure(f"echoes missing: { {l: len(e) for l, e in echoes.items()} }")
            await asyncio.sleep(0.02)
        for label, _ in CHANNELS:
            want = plan(label)
            got = echoes[label]
            if (sorted(got) if label == "ptr" else got) != (sorted(want) if label == "ptr" else want):
                raise Failure(f"echoes on {label} differ from what was sent")
        check_sender_received(sender)
        if sender.session:
            check_channels_opened(sender)
        dc_ms = (time.monotonic() - dc_start) * 1000
        try:
            await asyncio.wait_for(enough.wait(), max(0.1, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            raise Failure(f"aiortc decoded {len(pts)} frames in {LIMIT:.0f} s, want {MIN_FRAMES}")
        frames_ms = (time.monotonic() - dc_start) * 1000
        if any(b <= a for a, b in zip(pts, pts[1:])):
            raise Failure(f"aiortc frames out of order: {pts}")
        # A picture-loss indication from aiortc's own RTCP path; one that falls within the
        # keyframe-request merge window of an earlier request, or that the keyframe just sent
        # answers, is sent again.
        receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
        pli_start = time.monotonic()
        for attempt in range(10):
            before = len(sender.events(sender.pli_line))
            sent_before = len(sender.events("KEYFRAME_SENT"))
            await receiver._send_rtcp_pli(video_ssrc(offer))
            try:
                await loop.run_in_executor(None, wait_line, sender.pli_line, before,
                                           min(deadline, time.monotonic() + 1))
                break
            except Failure:
                if attempt == 9 or time.monotonic() > deadline:
                    raise
        pli_ms = (time.monotonic() - pli_start) * 1000
        while len(sender.events("KEYFRAME_SENT")) <= sent_before:
            if time.monotonic() > deadline:
                raise Failure(f"{sender.name} did not answer the PLI with a keyframe")
            await asyncio.sleep(0.02)
        close_start = time.monotonic()
        channels["ctl"].close()
        await loop.run_in_executor(None, sender.wait_history, sender.closed_line, deadline)
        close_ms = (time.monotonic() - close_start) * 1000
        return {"connected_ms": float(connected), "frames": len(pts),
                "channels_echoed_ms": round(dc_ms, 1), "frames_ms": round(frames_ms, 1),
                "pli_to_request_ms": round(pli_ms, 1), "ctl_close_ms": round(close_ms, 1),
                "closed": sender.closed_line}
    finally:
        await pc.close()


async def run_aiortc_all(sessions, deadline):
    return await asyncio.gather(*(run_aiortc(s, deadline) for s in sessions))


# --------------------------------------------------------------------------------------------
# Chromium

PAGE = """<!doctype html><html><body><video id="v" autoplay muted playsinline></video><script>
async function post(path, body) { await fetch(path, {method: 'POST', body}); }
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    const pat = (n, a, b) => { const u = new Uint8Array(n); for (let i = 0; i < n; i++) u[i] = (i * a + b) & 255; return u; };
    const plan = label => { const m = [[false, ''], [true, new Uint8Array(0)], [false, 'x'],
        [true, new Uint8Array([7])], [false, 'hello ' + label], [true, pat(1000, 7, 3)]];
      if (label === 'ctl') m.push([true, pat(65536, 13, 1)]); return m; };
    const same = (a, b) => a[0] === b[0] && (a[0] ? a[1].length === b[1].length && a[1].every((x, i) => x === b[1][i]) : a[1] === b[1]);
    const chans = {}, echoes = {};
    [['ptr', 1], ['input', 2], ['ctl', 3]].forEach(([label, id]) => {
      const opts = label === 'ptr' ? {negotiated: true, id, ordered: false, maxRetransmits: 0} : {negotiated: true, id};
      const ch = pc.createDataChannel(label, opts);
      ch.binaryType = 'arraybuffer';
      chans[label] = ch; echoes[label] = [];
      ch.onmessage = e => {
        echoes[label].push(typeof e.data === 'string' ? [false, e.data] : [true, new Uint8Array(e.data)]);
        if (Object.keys(chans).every(l => echoes[l].length >= plan(l).length)) finish();
      };
      ch.onopen = () => { if (Object.values(chans).every(c => c.readyState === 'open')) start(); };
    });
    const start = () => { for (const l in chans) for (const [bin, d] of plan(l)) chans[l].send(d); };
    let finished = false;
    const finish = () => {
      if (finished) return; finished = true;
      const bad = [];
      for (const l in chans) {
        const want = plan(l), got = echoes[l];
        const ok = l === 'ptr' ? want.every(w => got.some(g => same(g, w)))
                               : want.every((w, i) => same(got[i], w));
        if (!ok || got.length !== want.length) bad.push(l);
      }
      post('/dc', JSON.stringify({ok: bad.length === 0, bad, ptrOrdered: chans.ptr.ordered,
                                  ptrMaxRetransmits: chans.ptr.maxRetransmits,
                                  ctlOrdered: chans.ctl.ordered, ctlMaxRetransmits: chans.ctl.maxRetransmits}));
    };
    pc.ontrack = e => { const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
    pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) post('/candidate', e.candidate.candidate); };
    const offer = await (await fetch('/offer')).text();
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await post('/answer', pc.localDescription.sdp);
    setInterval(async () => {
      const r = {state: pc.connectionState, ice: pc.iceConnectionState};
      (await pc.getStats()).forEach(x => {
        if (x.type === 'inbound-rtp' && x.kind === 'video')
          Object.assign(r, {framesDecoded: x.framesDecoded, keyFramesDecoded: x.keyFramesDecoded,
                            pliCount: x.pliCount, firCount: x.firCount, nackCount: x.nackCount,
                            packetsReceived: x.packetsReceived, packetsLost: x.packetsLost,
                            decoder: x.decoderImplementation, framesReceived: x.framesReceived,
                            framesDropped: x.framesDropped, freezeCount: x.freezeCount,
                            jitterBufferDelay: x.jitterBufferDelay,
                            jitterBufferEmittedCount: x.jitterBufferEmittedCount,
                            jitterBufferTargetDelay: x.jitterBufferTargetDelay,
                            retransmittedPacketsReceived: x.retransmittedPacketsReceived});
      });
      const reply = await (await fetch('/stats', {method: 'POST', body: JSON.stringify(r)})).text();
      // The test closes "ctl" once it has seen everything else.
      if (reply === 'close' && chans.ctl.readyState === 'open') chans.ctl.close();
    }, 200);
  } catch (e) { post('/log', 'page error: ' + e); }
})();
</script></body></html>"""


class Signalling(PageServer):
    def __init__(self, sender, relay=None):
        self.sender = sender
        self.relay = relay
        self.offer = None
        self.answer = None
        self.offer_ready = threading.Event()
        self.answered = threading.Event()
        self.stats = {}
        self.history = []  # (when, stats) of every report, for the per-second account
        self.dc = None
        self.family = None
        self.close_ctl = False
        super().__init__(Handler)


class Handler(PageHandler):

    def do_GET(self):
        if self.path == "/":
            self.reply(PAGE, "text/html")
        elif self.path == "/offer":
            self.server.offer_ready.wait(LIMIT)
            self.reply(self.server.offer or "")
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        relay = self.server.relay
        if self.path == "/answer":
            self.server.answer = body
            answer = filter_answer(body, self.server.family)
            if relay:
                answer = rewrite_candidates(answer, relay.port_a)
            self.server.sender.send("ANSWER " + json.dumps(answer))
            self.server.answered.set()
        elif self.path == "/candidate":
            if relay:
                body = rewrite_candidate(body, relay.port_a)
                if body:
                    self.server.sender.send("CANDIDATE " + body)
            elif is_loopback_candidate(body) and family_matches(body, self.server.family):
                self.server.sender.send("CANDIDATE " + body)
        elif self.path == "/stats":
            self.server.stats = json.loads(body)
            self.server.history.append((time.monotonic(), self.server.stats))
            if self.server.close_ctl:
                return self.reply("close")
        elif self.path == "/dc":
            self.server.dc = json.loads(body)
        elif self.path == "/log":
            log("page:", body)
        self.reply("ok")


PLAYOUT_DELAY = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"


def check_playout_delay_kept(offer, answer):
    """The id of the playout-delay extension when the answer kept it as offered; a Failure when
    the sender offered it and the answer dropped it or moved it."""
    def extmap_id(sdp):
        for line in (sdp or "").splitlines():
            m = re.match(r"a=extmap:(\d+)(?:/\w+)? (\S+)$", line.strip())
            if m and m.group(2) == PLAYOUT_DELAY:
                return int(m.group(1))
        return None
    offered = extmap_id(offer)
    if offered is None:
        raise Failure("the offer lacks the playout-delay extension")
    if extmap_id(answer) != offered:
        raise Failure(f"the answer does not keep playout-delay at id {offered}: {answer!r}")
    return offered


def check_rendered_at_once(stats):
    """What Chromium itself says of the zero playout delay: the time its jitter buffer held each
    frame it emitted is a small part of its own target delay. Without the extension it holds them
    for most of the target (0.5 to 1.4 of it, seen on this machine), with it for under a tenth."""
    frames = stats.get("jitterBufferEmittedCount") or 0
    held, target = stats.get("jitterBufferDelay"), stats.get("jitterBufferTargetDelay")
    if not frames or held is None or not target:
        raise Failure(f"chromium reports no jitter-buffer delay: {stats}")
    held_ms, target_ms = held * 1000 / frames, target * 1000 / frames
    if held_ms >= 0.3 * target_ms:
        raise Failure(f"chromium held each frame {held_ms:.1f} ms in its jitter buffer, against "
                      f"a target of {target_ms:.1f} ms: it did not render at once")
    return {"held_ms": round(held_ms, 2), "target_ms": round(target_ms, 2)}


def run_chromium(sender, deadline, tmp, relay=None):
    server = Signalling(sender, relay)
    chrome = Chromium(server.url, tmp)
    try:
        server.offer = json.loads(sender.wait_for("OFFER ", deadline))
        server.family = offer_family(server.offer)
        if relay:
            server.offer = relay.offer(server.offer)
        server.offer_ready.set()
        if relay:
            result = watch_relay(sender, relay, "chromium", deadline, server.history)
            if server.stats.get("framesDecoded", 0) < MIN_FRAMES:
                raise Failure(f"chromium decoded too few frames through the relay: {server.stats}")
            result["frames"] = server.stats["framesDecoded"]
            return result
        connected = sender.wait_for("CONNECTED ", deadline)
        playout_delay = check_playout_delay_kept(server.offer, server.answer)
        dc_start = time.monotonic()
        dc_ms = None
        close_start = None
        while time.monotonic() < deadline:
            st = server.stats
            plis_answered = any(l.startswith("KEYFRAME_SENT") for l in sender.history)
            if server.dc is not None and dc_ms is None:
                dc = server.dc
                if not dc["ok"]:
                    raise Failure(f"chromium echoes differ on {dc['bad']}")
                if dc["ptrOrdered"] is not False or dc["ptrMaxRetransmits"] != 0:
                    raise Failure(f"chromium's ptr channel: {dc}")
                check_sender_received(sender)
                if sender.session:
                    check_channels_opened(sender)
                dc_ms = (time.monotonic() - dc_start) * 1000
            if (close_start is None and st.get("framesDecoded", 0) >= MIN_FRAMES
                    and st.get("pliCount", 0) >= 1 and st.get("keyFramesDecoded", 0) >= 1
                    and plis_answered and sender.pli_line in sender.history
                    and dc_ms is not None):
                # Everything but the close is seen: the page closes "ctl" at its next report.
                frames_ms = (time.monotonic() - dc_start) * 1000
                jitter_buffer = check_rendered_at_once(st)
                result = {"connected_ms": float(connected), "frames": st["framesDecoded"],
                          "pli": st["pliCount"], "keyframes": st["keyFramesDecoded"],
                          "decoder": st.get("decoder"), "channels_echoed_ms": round(dc_ms, 1),
                          "frames_ms": round(frames_ms, 1), "playout_delay_id": playout_delay,
                          "jitter_buffer_per_frame": jitter_buffer,
                          "ptr": {"ordered": server.dc["ptrOrdered"],
                                  "maxRetransmits": server.dc["ptrMaxRetransmits"]}}
                close_start = time.monotonic()
                server.close_ctl = True
            if close_start is not None and sender.closed_line in sender.history:
                result["ctl_close_ms"] = round((time.monotonic() - close_start) * 1000, 1)
                result["closed"] = sender.closed_line
                return result
            if chrome.exited() is not None:
                raise Failure(f"chromium exited with {chrome.exited()}: {chrome.stderr_tail()}")
            time.sleep(0.2)
        raise Failure(f"chromium did not decode {MIN_FRAMES} frames with an answered PLI, "
                      f"finish the channel exchange and close \"ctl\" in {LIMIT:.0f} s; "
                      f"last stats {server.stats}; "
                      f"requests {sender.events('KEYFRAME_')}; channels {server.dc}; "
                      f"{sender.events('CHANNEL_')[-12:]}")
    finally:
        chrome.stop()
        server.close()


def run_sessions(args, stream, deadline, tmp):
    """The rtc library's sessions (the program given as sender, one session per bind address, all
    at once) against one aiortc peer each, or one session against Chromium."""
    binds = args.session.split(",")
    if args.peer == "chromium" and len(binds) != 1:
        print("INTEROP FAILED: one session at a time against Chromium", file=sys.stderr)
        return 1
    host = SessionHost(args.sender, stream, binds,
                       ["--start-with-delta"] if args.peer == "chromium" else [])
    started = time.monotonic()
    try:
        if args.peer == "aiortc":
            results = asyncio.run(run_aiortc_all(host.sessions, deadline))
        else:
            results = [run_chromium(host.sessions[0], deadline, tmp)]
    except Failure as e:
        print(f"INTEROP FAILED ({args.peer}): {e}", file=sys.stderr)
        host.stop()
        return 1
    status = host.stop()
    if status != 0:
        print(f"INTEROP FAILED ({args.peer}): the session program exited with {status}",
              file=sys.stderr)
        return 1
    for s, r in zip(host.sessions, results):
        print(f"interop session {s.index} on {s.bind} with {args.peer}: answer to connected "
              f"{r['connected_ms']:.1f} ms; {r}")
    print(f"interop {len(binds)} session(s) with {args.peer}: "
          f"{time.monotonic() - started:.1f} s in all")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sender")
    ap.add_argument("peer", choices=["aiortc", "chromium"])
    ap.add_argument("--relay-kbps", type=int, default=0)
    ap.add_argument("--relay-schedule", metavar="KBPS@S[,KBPS@S...]",
                    help="the relay's rate from each second after the connection on, in place "
                         "of --relay-kbps: 4000@0,1000@15 drops from 4000 to 1000 kbit/s at 15 s")
    ap.add_argument("--hold", type=float, metavar="SECONDS",
                    help="with --relay-kbps: stream this long through the relay and judge how "
                         "the estimate holds near it from second 5 on")
    ap.add_argument("--session", metavar="ADDR[,ADDR...]",
                    help="the sender is the program of rtc sessions: one session per address")
    args = ap.parse_args()
    global SCHEDULE, SCHEDULE_TEXT, HOLD, SETTLE, LIMIT
    if args.relay_schedule:
        try:
            SCHEDULE = sorted((float(at), int(kbps)) for kbps, at in
                              (step.split("@") for step in args.relay_schedule.split(",")))
        except ValueError:
            SCHEDULE = []
        if not SCHEDULE or SCHEDULE[0][0] != 0 or any(k <= 0 for _, k in SCHEDULE):
            print("INTEROP FAILED: --relay-schedule wants KBPS@S steps from second 0",
                  file=sys.stderr)
            return 2
        SCHEDULE_TEXT = args.relay_schedule
    elif args.relay_kbps:
        SCHEDULE, SCHEDULE_TEXT = [(0, args.relay_kbps)], str(args.relay_kbps)
    relayed = bool(SCHEDULE_TEXT)
    if args.hold:
        if not relayed:
            print("INTEROP FAILED: --hold needs --relay-kbps or --relay-schedule",
                  file=sys.stderr)
            return 2
        HOLD, SETTLE = True, args.hold
        LIMIT = max(LIMIT, SETTLE + 30)
    deadline = time.monotonic() + LIMIT
    with tempfile.TemporaryDirectory(prefix="quillmar-interop-") as tmp:
        stream = make_stream(tmp)
        if args.session:
            return run_sessions(args, stream, deadline, tmp)
        relay = Relay(SCHEDULE[0][1]) if relayed else None
        if relay:
            # The sender asks for well over the fastest link, so that the link is the limit; as
            # the host does, it starts at that rate but at most 4000 kbit/s.
            top = max(kbps for _, kbps in SCHEDULE)
            offer = max(OFFER_KBPS, 2 * top)
            bwe = BWE_KBPS if offer == OFFER_KBPS else f"{min(offer, 4000)},{MIN_KBPS},{offer}"
            extra = ["--bwe", bwe, "--offer-kbps", str(offer)]
        else:
            extra = ["--start-with-delta"] if args.peer == "chromium" else []
        sender = Sender(args.sender, stream, extra)
        try:
            if args.peer == "aiortc":
                result = asyncio.run(run_aiortc(sender, deadline, relay))
            else:
                result = run_chromium(sender, deadline, tmp, relay)
        except Failure as e:
            print(f"INTEROP FAILED ({args.peer}): {e}", file=sys.stderr)
            return 1
        finally:
            sender.stop()
            if relay:
                relay.stop()
        print(f"interop {args.peer}: answer to connected {result['connected_ms']:.1f} ms; {result}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
