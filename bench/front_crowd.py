#!/usr/bin/python3
"""The host's front door under crowds, from outside, against a real quillmar-host.

A host runs on loopback with one paired phone; crowds come from loopback addresses of their own
(127.0.0.0/8 gives many), the phone from 127.0.0.1.

  failed-links  Links from one address that fail at once (a binary frame) and never answer the
                host's close frame, opened as fast as the host takes them for --seconds. Prints the
                host's open descriptors (before and at peak, sampled every 10 ms), the links and
                refusals, the "accept failed" and "could not list interfaces" lines of its log,
                and a phone's sign-ins during and after the flood. --nofile runs the host under
                `prlimit --nofile=N` (256 is a macOS login agent's default).
  crowd         The 64 places of links that have not signed in and the 64 TLS/HTTP places, each
                held from 8 addresses (links answering "hello" with a ping every 8 s, connections
                sending GET /health every 8 s), each renewed as the host drops it. Then a phone
                signs in --tries times, one after the other; each try is printed.

    bench/front_crowd.py failed-links [--host build/release/host/quillmar-host] [--seconds 10]
                                      [--nofile 256] [--procs 4]
    bench/front_crowd.py crowd [--host ...] [--tries 10]
"""
import argparse
import asyncio
import multiprocessing
import os
import resource
import shutil
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import front_crowd  # noqa: E402
import harness  # noqa: E402

RUN = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--listen", "127.0.0.1",
       "--port", "0"]
# Eight addresses for each kind of place: one address's eight kept-alive connections leave it no
# TLS place to renew a link through.
LINK_SOURCES = [f"127.0.8.{i}" for i in range(1, 9)]
REQUEST_SOURCES = [f"127.0.9.{i}" for i in range(1, 9)]
FLOOD_SOURCE = "127.0.7.1"


class PairedHost:
    """A host with one paired phone; `signin()` is one sign-in of that phone (True when "ok")."""

    def __init__(self, binary, nofile=None):
        self.home = tempfile.mkdtemp(prefix="qm-crowd-")
        self.device_id = str(uuid.uuid4())
        self.key, record = harness.paired_device(self.device_id, "Phone")
        harness.write_devices(self.home, [record])
        argv = RUN
        harness.HOST_BINARY = binary
        if nofile:
            # Only the host runs under the limit; the command line it is driven with does not.
            harness.HOST_BINARY = "prlimit"
            argv = [f"--nofile={nofile}", binary] + RUN
        self.host = harness.Host(argv, home=self.home, env={"QUILLMAR_LOG": "info"})
        harness.HOST_BINARY = binary

    def __enter__(self):
        self.host.__enter__()
        if self.host.wait_ready() is None:
            raise RuntimeError(self.host.stderr())
        self.pair_uri = harness.pairing_uri(self.home)
        self.port = self.host.port
        self.pid = self.host.proc.pid
        return self

    def __exit__(self, *exc):
        try:
            self.host.__exit__(*exc)
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def log_count(self, text):
        return self.host.stderr().count(text)

    async def signin(self, limit=20.0):
        """(signed in, seconds taken, what came back)."""
        start = time.monotonic()
        try:
            ws, ok = await asyncio.wait_for(
                harness.authenticate(self.pair_uri, self.key, self.device_id), limit)
            await asyncio.wait_for(ws.close(), 5)
            return ok.get("t") == "ok", time.monotonic() - start, ok.get("t") or ok.get("code")
        except Exception as e:  # noqa: BLE001 - every failure of a try is its result
            return False, time.monotonic() - start, type(e).__name__


def raise_own_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def _flood_process(port, seconds, workers, out):
    """One client process of the flood: its counts go back through `out`."""
    raise_own_nofile()

    async def run():
        stop = asyncio.Event()
        counts = front_crowd.Counts()
        tasks = front_crowd.fail_links(port, FLOOD_SOURCE, workers, stop, counts)
        await asyncio.sleep(seconds)
        await front_crowd.stop_all(tasks, stop)
        return counts

    counts = asyncio.run(run())
    out.put((counts.failed, counts.refused))


async def failed_links(h, seconds, procs, workers=2):
    """The flood, from `procs` client processes; returns its figures."""
    sampler = front_crowd.FdSampler(h.pid)
    base = sampler.now()
    signins = []
    out = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=_flood_process,
                                       args=(h.port, seconds, workers, out)) for _ in range(procs)]
    with sampler:
        for c in clients:
            c.start()
        start = time.monotonic()
        # A phone signs in every 2 s while the flood runs.
        while time.monotonic() - start < seconds:
            signins.append(await h.signin())
            await asyncio.sleep(max(0.0, min(2.0, seconds - (time.monotonic() - start))))
        results = [out.get(timeout=seconds + 60) for _ in clients]
        for c in clients:
            c.join(30)
    after = await h.signin()
    counts = front_crowd.Counts()
    counts.failed = sum(r[0] for r in results)
    counts.refused = sum(r[1] for r in results)
    return {"base": base, "peak": sampler.peak, "samples": sampler.samples, "counts": counts,
            "signins": signins, "after": after}


async def crowd(h, tries):
    stop = asyncio.Event()
    links, requests = front_crowd.Counts(), front_crowd.Counts()
    tasks = front_crowd.hold_links(h.port, LINK_SOURCES, 8, stop, links)
    tasks += front_crowd.hold_requests(h.port, REQUEST_SOURCES, 8, stop, requests)
    deadline = time.monotonic() + 60
    while (links.opened < 64 or requests.opened < 64) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    print(f"crowd in place: links {links}; requests {requests}")
    results = []
    for i in range(tries):
        ok, took, what = await h.signin()
        results.append(ok)
        print(f"  try {i + 1:2}: {'signed in' if ok else 'NOT signed in'} ({what}) in {took:.2f} s;"
              f" crowd links {links}; requests {requests}")
    await front_crowd.stop_all(tasks, stop)
    return results, links, requests


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["failed-links", "crowd"])
    p.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                  "quillmar-host"))
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--nofile", type=int, default=None)
    p.add_argument("--tries", type=int, default=10)
    p.add_argument("--procs", type=int, default=4, help="client processes of the flood")
    args = p.parse_args()
    raise_own_nofile()
    with PairedHost(args.host, args.nofile) as h:
        if args.scenario == "failed-links":
            r = asyncio.run(failed_links(h, args.seconds, args.procs))
            ok = sum(1 for s in r["signins"] if s[0])
            print(f"host {args.host}" + (f" under prlimit --nofile={args.nofile}"
                                         if args.nofile else ""))
            print(f"failing links from {FLOOD_SOURCE} for {args.seconds:.0f} s "
                  f"({args.procs} client processes): {r['counts']}")
            print(f"open descriptors: {r['base']} before, {r['peak']} at peak "
                  f"({r['samples']} samples)")
            print(f"log: {h.log_count('accept failed')} 'accept failed', "
                  f"{h.log_count('could not list interfaces')} 'could not list interfaces'")
            print(f"phone during the flood: {ok} of {len(r['signins'])} signed in; after: "
                  f"{'signed in' if r['after'][0] else 'NOT signed in'} ({r['after'][2]})")
        else:
            results, _, _ = asyncio.run(crowd(h, args.tries))
            print(f"phone from 127.0.0.1: {sum(results)} of {len(results)} tries signed in")
        h.host.stop()


if __name__ == "__main__":
    main()
