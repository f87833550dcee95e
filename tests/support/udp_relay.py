"""A weak link between a WebRTC sender and its peer on loopback: a UDP forwarder in a child
process that lets the sender's datagrams through a token bucket at a given rate with a bounded
queue (the rest is dropped), delays each direction by a fixed one-way time, and counts what it
did each second.

Side A faces the sender (its address comes from its SDP: `Relay.offer`), side B the peer (learnt
from the first datagram the peer sends). The peer's datagrams go back to the sender unshaped,
only delayed. The rate can be changed while the stream runs (`set_rate`), for a link that drops or
rises mid-stream.

Each second's counts are [offered, dropped, longest stall ms, bytes delivered]: a stall of the
relay's loop (a loaded machine not scheduling it) holds the datagrams as a queue on the path
would, and a sender reads it as such, so the relay says how long it was held up.
"""
import collections
import multiprocessing
import queue
import select
import socket
import struct
import time

QUEUE_BYTES = 64000  # bytes the link holds before it drops (256 ms at 2 Mbit/s)
BURST_BYTES = 3000   # bytes of token-bucket depth
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
REPORT_EVERY = 0.25


def relay_main(kbps, delay_ms, queue_bytes, ports, commands, reports, stop):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    b.bind(("127.0.0.1", 0))
    ports.put((a.getsockname()[1], b.getsockname()[1]))
    rate = kbps * 1000 / 8.0  # bytes per second
    delay = delay_ms / 1000.0
    sender = peer = None
    shaped = collections.deque()  # datagrams waiting for tokens
    queued = 0
    # Datagrams on the wire: (due, socket, data, destination), in the order they are due.
    to_peer = collections.deque()
    to_sender = collections.deque()
    tokens = float(BURST_BYTES)
    last = time.monotonic()
    start = last
    counts = {}  # second -> [offered, dropped, longest stall ms, bytes delivered]
    next_report = start + REPORT_EVERY
    # The kernel's arrival instant of each datagram from the sender: how long one waited to be
    # read is how long this loop was not running.
    a.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    stamp_size = struct.calcsize("qq")

    def second():
        return counts.setdefault(int(time.monotonic() - start), [0, 0, 0, 0])

    def stalled(ms):
        c = second()
        c[2] = max(c[2], round(ms))

    while not stop.is_set():
        while True:
            try:
                kind, value = commands.get_nowait()
            except queue.Empty:
                break
            if kind == "sender":
                sender = ("127.0.0.1", value)
            elif kind == "rate":
                rate = value * 1000 / 8.0
        now = time.monotonic()
        # While datagrams wait, a late wake-up of this loop must not cost the link its rate.
        tokens += (now - last) * rate
        if not shaped:
            tokens = min(BURST_BYTES, tokens)
        last = now
        while shaped and tokens >= len(shaped[0]):
            d = shaped.popleft()
            tokens -= len(d)
            queued -= len(d)
            if peer:
                to_peer.append((now + delay, b, d, peer))
        for line in (to_peer, to_sender):
            while line and line[0][0] <= now:
                _, s, d, dest = line.popleft()
                try:
                    s.sendto(d, dest)
                except OSError:
                    continue
                if s is b:
                    second()[3] += len(d)
        wait = 0.05
        if shaped:
            wait = max(0.0, (len(shaped[0]) - tokens) / rate)
        for line in (to_peer, to_sender):
            if line:
                wait = min(wait, max(0.0, line[0][0] - now))
        due = time.monotonic() + wait
        readable, _, _ = select.select([a, b], [], [], min(wait, 0.05))
        if shaped:
            # Later than the queue's head was due: it waited on this loop, not on the link.
            stalled((time.monotonic() - due) * 1000)
        for s in readable:
            try:
                if s is a:
                    data, anc, _, src = s.recvmsg(65536, socket.CMSG_SPACE(stamp_size))
                    for level, kind, value in anc:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                            sec, ns = struct.unpack("qq", value[:stamp_size])
                            stalled((time.time() - sec - ns / 1e9) * 1000)
                else:
                    data, src = s.recvfrom(65536)
            except OSError:
                continue
            if s is a:
                if src != sender:
                    continue
                c = second()
                c[0] += 1
                if queued + len(data) > queue_bytes:
                    c[1] += 1
                else:
                    shaped.append(data)
                    queued += len(data)
            else:
                peer = peer or src
                if src == peer and sender:
                    to_sender.append((time.monotonic() + delay, a, data, sender))
        if time.monotonic() >= next_report:
            next_report += REPORT_EVERY
            reports.put({k: list(v) for k, v in counts.items()})


class Relay:
    """The relay in its child process. `kbps` is the link's rate from the sender to the peer,
    `delay_ms` the one-way delay of each direction, `queue_bytes` what the link holds before it
    drops."""

    def __init__(self, kbps, delay_ms=0, queue_bytes=QUEUE_BYTES):
        ctx = multiprocessing.get_context("spawn")
        self.ports, self.commands, self.reports = ctx.Queue(), ctx.Queue(), ctx.Queue()
        self.stop_event = ctx.Event()
        self.proc = ctx.Process(target=relay_main,
                                args=(kbps, delay_ms, queue_bytes, self.ports, self.commands,
                                      self.reports, self.stop_event),
                                daemon=True)
        self.proc.start()
        self.port_a, self.port_b = self.ports.get(timeout=10)
        self.counts = {}
        self.started = time.monotonic()

    def offer(self, sdp):
        """Tells the relay where the sender is; returns the offer pointing the peer at the relay."""
        for line in sdp.split("\r\n"):
            if line.startswith("a=candidate:") and rewrite_candidate(line[2:], 0):
                self.commands.put(("sender", int(line.split()[5])))
                break
        return rewrite_candidates(sdp, self.port_b)

    def answer(self, sdp):
        """The peer's answer pointing the sender at the relay."""
        return rewrite_candidates(sdp, self.port_a)

    def set_rate(self, kbps):
        """Changes the link's rate from now on."""
        self.commands.put(("rate", kbps))

    def poll(self, through=None, timeout=5.0):
        """Takes the relay's latest counts. With `through`, first waits (at most `timeout`) for a
        report made after that relay second ended: the relay's reports queue up in a pipe, and
        the last one read at once can be seconds old."""
        end = time.monotonic() + timeout
        while True:
            wait = end - time.monotonic()
            try:
                if through is None or through + 1 in self.counts or wait <= 0:
                    self.counts = self.reports.get_nowait()
                else:
                    self.counts = self.reports.get(timeout=wait)
            except queue.Empty:
                return

    def second(self, s):
        """The counts of relay second `s`: [offered, dropped, longest stall ms, bytes delivered]."""
        return self.counts.get(s, [0, 0, 0, 0])

    def stop(self):
        self.stop_event.set()
        self.proc.join(timeout=5)
        if self.proc.is_alive():
            self.proc.kill()


def rewrite_candidates(sdp, port):
    """Points every loopback IPv4 UDP candidate of an SDP text at the relay's port; drops the
    other candidates, which would go round the relay."""
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:"):
            line = rewrite_candidate(line[2:], port)
            if line is None:
                continue
            line = "a=" + line
        out.append(line)
    return "\r\n".join(out)


def rewrite_candidate(line, port):
    """One candidate line (without "a=") pointed at `port`, or None when it is not a loopback
    IPv4 UDP candidate."""
    parts = line.split()
    if len(parts) < 8 or parts[2].lower() != "udp" or not parts[4].startswith("127."):
        return None
    parts[5] = str(port)
    return " ".join(parts)
