"""Crowds at the host's front door, driven from loopback addresses of their own.

Shared by the end-to-end test of the front's bounds and by bench/front_crowd.py, which prints the
figures against a release host. Every loop here runs until its `stop` event is set, and every wait
has a deadline. A holder renews its connection as soon as the host drops it, as a client that
means to keep the places would.

- hold_links: WebSocket links that never sign in; each answers "hello" with a "ping" every 8 s.
- hold_requests: kept-alive TLS/HTTP connections, each sending "GET /health" every 8 s.
- hold_tcp: plain TCP connections that never begin TLS (they cost the crowd nothing).
- DelayProxy: a TCP relay that holds everything it passes for a one-way delay, for a phone far
  away (tc netem is not to be had everywhere).
- fail_links: links that fail at once (a binary frame) and never answer the host's close frame.
- FdSampler: the host's open descriptors, sampled from /proc while a crowd runs.
"""
import asyncio
import os
import ssl
import struct
import threading
import time

# Each request or ping comes within the host's 10 s head limit and 15 s message limit.
RENEW_EVERY = 8.0
# Every connect, handshake and read of a holder gives up after this.
STEP_LIMIT = 10.0
# After a refusal a holder tries again this soon, so that a full host is not spun against.
RETRY_PAUSE = 0.05

UPGRADE = (b"GET /v1/ws HTTP/1.1\r\nHost: quillmar.local\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def frame(opcode, payload):
    """One masked frame as a client sends it (payloads under 126 bytes)."""
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + mask + masked


class Counts:
    """What a crowd did, summed over its holders."""

    def __init__(self):
        self.opened = 0     # connections that got as far as the holder wanted
        self.refused = 0    # closed before that (at the accept, or 503 at the upgrade)
        self.dropped = 0    # closed by the host while held
        self.failed = 0     # failing links opened (fail_links)

    def __repr__(self):
        return (f"opened {self.opened}, refused {self.refused}, dropped {self.dropped}"
                + (f", failed links {self.failed}" if self.failed else ""))


async def _open(port, source, ctx):
    """A connection from `source`: TLS with `ctx`, plain TCP without."""
    tls = {"ssl": ctx, "server_hostname": "quillmar.local"} if ctx else {}
    return await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0), **tls), STEP_LIMIT)


async def _response_head(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STEP_LIMIT)
    return int(head.split(b" ", 2)[1])


def _close(writer):
    try:
        writer.transport.abort()
    except Exception:  # noqa: BLE001 - already gone
        pass


async def _held_until_dropped(reader, writer, stop, send):
    """Sends `send()` every RENEW_EVERY (nothing when `send` is None) and reads what comes, until
    the host ends the connection (True) or `stop` is set (False)."""
    next_send = time.monotonic() + RENEW_EVERY
    while not stop.is_set():
        try:
            data = await asyncio.wait_for(reader.read(65536),
                                          max(0.01, min(0.5, next_send - time.monotonic())))
            if not data:
                return True
        except asyncio.TimeoutError:
            pass
        except (ConnectionError, ssl.SSLError, OSError):
            return True
        if send is not None and time.monotonic() >= next_send:
            try:
                writer.write(send())
                await writer.drain()
            except (ConnectionError, ssl.SSLError, OSError):
                return True
            next_send = time.monotonic() + RENEW_EVERY
    return False


async def _holder(port, source, stop, counts, kind):
    """Holds one connection of `kind` ("link", "request" or "tcp") from `source`, renewed."""
    ctx = tls_context() if kind != "tcp" else None
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await _open(port, source, ctx)
            if kind == "tcp":
                # Nothing is sent: the host ends the connection to make room, or at its TLS
                # handshake limit.
                send = None
            elif kind == "link":
                writer.write(UPGRADE)
                if await _response_head(reader) != 101:
                    counts.refused += 1
                    await asyncio.sleep(RETRY_PAUSE)
                    continue
                send = lambda: frame(1, b'{"t":"ping","ts":1}')  # noqa: E731
            else:
                writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                if await _response_head(reader) != 200:
                    counts.refused += 1
                    await asyncio.sleep(RETRY_PAUSE)
                    continue
                send = lambda: b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"  # noqa: E731
            counts.opened += 1
            if await _held_until_dropped(reader, writer, stop, send):
                counts.dropped += 1
        except (ConnectionError, ssl.SSLError, OSError, asyncio.TimeoutError,
                asyncio.IncompleteReadError, ValueError, IndexError):
            counts.refused += 1
            await asyncio.sleep(RETRY_PAUSE)
        finally:
            if writer is not None:
                _close(writer)


def hold_links(port, sources, per_source, stop, counts):
    """Tasks holding `per_source` links that never sign in from each source address."""
    return [asyncio.ensure_future(_holder(port, s, stop, counts, "link"))
            for s in sources for _ in range(per_source)]


def hold_requests(port, sources, per_source, stop, counts):
    """Tasks holding `per_source` kept-alive TLS/HTTP connections from each source address."""
    return [asyncio.ensure_future(_holder(port, s, stop, counts, "request"))
            for s in sources for _ in range(per_source)]


def hold_tcp(port, sources, per_source, stop, counts):
    """Tasks holding `per_source` plain TCP connections (no TLS) from each source address."""
    return [asyncio.ensure_future(_holder(port, s, stop, counts, "tcp"))
            for s in sources for _ in range(per_source)]


class DelayProxy:
    """A relay on 127.0.0.1 to the host's `port`: each connection to it is passed on from
    `source`, everything it carries held `delay` seconds in each direction. The host accepts as
    soon as the client reaches the relay, so it waits one delay longer for the client's first
    bytes than over a real link of that delay."""

    def __init__(self, port, source, delay):
        self.target = port
        self.source = source
        self.delay = delay
        self.port = None
        self._server = None
        self._tasks = set()

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self._server.close()
        for t in list(self._tasks):
            t.cancel()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=STEP_LIMIT)
        await self._server.wait_closed()

    def uri(self, pair_uri):
        """The pairing URI with the relay's port in place of the host's."""
        return pair_uri.replace(f"&p={self.target}&", f"&p={self.port}&")

    async def _serve(self, client_reader, client_writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        host_writer = None
        try:
            host_reader, host_writer = await _open(self.target, self.source, None)
            await asyncio.gather(self._pass(client_reader, host_writer),
                                 self._pass(host_reader, client_writer))
        except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.CancelledError):
            pass
        finally:
            _close(client_writer)
            if host_writer is not None:
                _close(host_writer)
            self._tasks.discard(task)

    async def _pass(self, reader, writer):
        loop = asyncio.get_running_loop()
        held = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await held.get()
                await asyncio.sleep(max(0.0, due - loop.time()))
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()

        delivering = asyncio.ensure_future(deliver())
        try:
            while True:
                try:
                    data = await reader.read(65536)
                except (ConnectionError, OSError):
                    data = b""
                held.put_nowait((loop.time() + self.delay, data))
                if not data:
                    break
            await delivering
        finally:
            delivering.cancel()


# Sockets of failed links the client keeps open at once, at most.
MAX_LINGERING = 4000


async def _linger(reader, writer, stop, linger):
    """Never reads, never answers the close frame: the socket stays open until the host closes
    it, or `linger` seconds have passed."""
    deadline = time.monotonic() + linger
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            if writer.transport.is_closing() or reader.at_eof():
                break
            await asyncio.sleep(0.05)
    finally:
        _close(writer)


async def _failer(port, source, stop, counts, linger, lingering):
    ctx = tls_context()
    while not stop.is_set():
        writer = None
        try:
            if len(lingering) >= MAX_LINGERING:
                await asyncio.sleep(RETRY_PAUSE)
                continue
            reader, writer = await _open(port, source, ctx)
            writer.write(UPGRADE + frame(2, b"x"))
            if await _response_head(reader) != 101:
                counts.refused += 1
                continue
            counts.failed += 1
            task = asyncio.ensure_future(_linger(reader, writer, stop, linger))
            lingering.add(task)
            task.add_done_callback(lingering.discard)
            writer = None  # the lingering task closes it
        except (ConnectionError, ssl.SSLError, OSError, asyncio.TimeoutError,
                asyncio.IncompleteReadError, ValueError, IndexError):
            counts.refused += 1
        finally:
            if writer is not None:
                _close(writer)


def fail_links(port, source, workers, stop, counts, linger=5.0):
    """Tasks opening links from `source` that fail at once (a binary frame) and are kept open,
    unanswered, until the host closes them or `linger` seconds have passed; the next link is
    opened without waiting for that."""
    lingering = set()

    async def drain():
        await stop.wait()
        if lingering:
            await asyncio.wait(list(lingering), timeout=linger + 1)

    return [asyncio.ensure_future(_failer(port, source, stop, counts, linger, lingering))
            for _ in range(workers)] + [asyncio.ensure_future(drain())]


class FdSampler:
    """The open descriptors of a process, read every `every` seconds until stopped."""

    def __init__(self, pid, every=0.01):
        self.pid = pid
        self.every = every
        self.peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def now(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return 0

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.now())
            self.samples += 1
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


async def stop_all(tasks, stop):
    stop.set()
    await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), STEP_LIMIT + 5)
