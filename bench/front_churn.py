#!/usr/bin/python3
"""Memory and descriptors of a running host across many short connections.

A release quillmar-host runs on loopback with one paired phone. After a short warm-up its resident
memory (VmRSS) and open descriptors are read; then come rounds of TLS connect/disconnect cycles
(each a full handshake and one GET of /health) and sign-in cycles (hello, auth, "ok", close), and
the same figures are read again once the host has let go of the connections. Memory that an
allocator keeps for reuse shows once and does not grow from round to round; a leak grows with
every round.

    bench/front_churn.py [--host build/release/host/quillmar-host] [--connects 2000]
                         [--signins 200] [--rounds 3]
"""
import argparse
import asyncio
import os
import shutil
import socket
import ssl
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled(pid, start_fds, timeout=10.0):
    """The descriptor count once it stops falling (or reaches the count at the start)."""
    deadline = time.monotonic() + timeout
    last = open_fds(pid)
    while time.monotonic() < deadline and last > start_fds:
        time.sleep(0.1)
        now = open_fds(pid)
        if now == last and now <= start_fds:
            break
        last = now
    return last


def connect_cycles(port, n):
    ctx = harness.tls_context()
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="quillmar.local") as tls:
                tls.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while tls.recv(4096):
                    pass


async def signin_cycles(pair_uri, key, device_id, n):
    done = 0
    while done < n:
        ws, ok = await harness.authenticate(pair_uri, key, device_id)
        if ok == {"t": "error", "code": "busy"}:
            # The sessions just closed are still ending: at most 4 live at once.
            await ws.close()
            await asyncio.sleep(0.05)
            continue
        if ok.get("t") != "ok":
            raise RuntimeError(f"not signed in: {ok}")
        await ws.close()
        done += 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                  "quillmar-host"))
    p.add_argument("--connects", type=int, default=2000)
    p.add_argument("--signins", type=int, default=200)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    harness.HOST_BINARY = args.host
    home = tempfile.mkdtemp(prefix="qm-churn-")
    device_id = str(uuid.uuid4())
    key, record = harness.paired_device(device_id, "Phone")
    harness.write_devices(home, [record])
    argv = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--listen",
            "127.0.0.1", "--port", "0"]
    try:
        with harness.Host(argv, home=home, env={"QUILLMAR_LOG": "warn"}) as host:
            if host.wait_ready() is None:
                raise RuntimeError(host.stderr())
            pair_uri = harness.pairing_uri(home)
            pid = host.proc.pid
            # Warm-up: the first connections and sessions fill caches and allocator pools.
            connect_cycles(host.port, 50)
            asyncio.run(signin_cycles(pair_uri, key, device_id, 10))
            fds0 = settled(pid, 0, timeout=2.0)
            rss0 = rss_kib(pid)
            print(f"before:  RSS {rss0} KiB, {fds0} open descriptors")
            for r in range(1, args.rounds + 1):
                t = time.monotonic()
                connect_cycles(host.port, args.connects)
                asyncio.run(signin_cycles(pair_uri, key, device_id, args.signins))
                fds = settled(pid, fds0)
                rss = rss_kib(pid)
                print(f"round {r}: {args.connects} TLS connects and {args.signins} sign-ins in "
                      f"{time.monotonic() - t:.1f} s; RSS {rss} KiB ({rss - rss0:+d}), "
                      f"{fds} open descriptors ({fds - fds0:+d})")
            host.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
