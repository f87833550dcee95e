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
  link-local    In a network namespace of its own (a veth pair, tests/support/lan_netns.sh, with
                fe80::10 and fe80::20 on one end), a host on "::" and two devices of one link:
                fe80::10 holds 8 TLS connections and a ninth is tried, fe80::20 signs in, then
                fe80::10 fails 5 sign-ins (a key that is not the device's) and fe80::20 signs in
                again. Each step is printed.
  slow-phone    A phone --delay-ms away (one way, through a relay that holds every byte that
                long), waiting --auth-pause seconds between "hello" and its "auth", signs in
                --tries times while each of N loopback addresses (--addresses, a list) holds and
                renews one connection of a kind (--kinds: "tcp", plain TCP that never begins TLS;
                "tls", a kept-alive TLS connection sending GET /health every 8 s; "links", a
                WebSocket that never signs in, answering "hello" with a ping every 8 s). For each
                --phones: "known" signs in once directly before the crowd comes, "unseen" never
                has. One fresh host per row; prints each try, then the table.
  known-crowd   A second paired device signs in once from each of the crowd's addresses (8 from
                127.0.40.11, or 64 for the 64x1 rows); then, per row (--rows), the device is
                revoked ("revoked"), or its sign-ins came while all access was paused and were
                refused, access being resumed after ("refused-paused"), or all access is paused
                and resumed after its sign-ins ("paused-resumed", row resumed-tls), or it stays
                paired ("paired"). Those addresses then hold every place of the row's kind (8
                connections each, or 1 each for the 64x1 rows), renewed as the host drops them,
                and a phone ("unseen", or "known": signed in once before the crowd; 100 ms away
                through the relay for the 64x1 rows) signs in --tries times (6 by default),
                --every seconds apart. One fresh host per row; prints each try, then the table.

    bench/front_crowd.py failed-links [--host build/release/host/quillmar-host] [--seconds 10]
                                      [--nofile 256] [--procs 4]
    bench/front_crowd.py crowd [--host ...] [--tries 10]
    bench/front_crowd.py link-local [--host ...]
    bench/front_crowd.py slow-phone [--host ...] [--tries 10] [--delay-ms 100] [--auth-pause 0]
                                    [--addresses 64,128] [--kinds tcp,tls,links]
                                    [--phones known,unseen]
    bench/front_crowd.py known-crowd [--host ...] [--tries 6] [--every 1]
                                     [--rows revoked-tls,revoked-tcp,revoked-links,paused-tls,
                                             paired-tls] (also resumed-tls, paired-unseen,
                                             paired-64x1-tls, paired-64x1-tcp)
"""
import argparse
import asyncio
import multiprocessing
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import front_crowd  # noqa: E402
import harness  # noqa: E402

RUN = ["run", "--no-tray", "--no-mdns", "--no-notify", "--synthetic", "--port", "0", "--listen"]
# Eight addresses for each kind of place: one address's eight kept-alive connections leave it no
# TLS place to renew a link through.
LINK_SOURCES = [f"127.0.8.{i}" for i in range(1, 9)]
REQUEST_SOURCES = [f"127.0.9.{i}" for i in range(1, 9)]
FLOOD_SOURCE = "127.0.7.1"


class PairedHost:
    """A host with one paired phone; `signin()` is one sign-in of that phone (True when "ok").
    Devices named in `others` are paired too: `others[name]` is (device id, signing key)."""

    def __init__(self, binary, nofile=None, listen="127.0.0.1", others=()):
        self.home = tempfile.mkdtemp(prefix="qm-crowd-")
        self.device_id = str(uuid.uuid4())
        self.key, record = harness.paired_device(self.device_id, "Phone")
        records = [record]
        self.others = {}
        for name in others:
            device_id = str(uuid.uuid4())
            key, other = harness.paired_device(device_id, name)
            self.others[name] = (device_id, key)
            records.append(other)
        harness.write_devices(self.home, records)
        argv = RUN + [listen]
        harness.HOST_BINARY = binary
        if nofile:
            # Only the host runs under the limit; the command line it is driven with does not.
            harness.HOST_BINARY = "prlimit"
            argv = [f"--nofile={nofile}", binary] + RUN + [listen]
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

    async def signin(self, limit=20.0, uri=None, pause=0.0):
        """(signed in, seconds taken, what came back), through the pairing URI `uri` when given
        (a relay's), with `pause` seconds between "hello" and "auth"."""
        start = time.monotonic()
        try:
            ws, ok = await asyncio.wait_for(
                harness.authenticate(uri or self.pair_uri, self.key, self.device_id, pause), limit)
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


INSIDE_NETNS = "QUILLMAR_BENCH_NETNS"
ADD_DEVICES = ("ip -6 addr add fe80::10/64 dev qm1 nodad && "
               "ip -6 addr add fe80::20/64 dev qm1 nodad && exec \"$@\"")


def link_local(binary):
    """Runs itself again in a namespace whose link has fe80::1 (the host's end) and the two
    devices fe80::10 and fe80::20 (the other end), and prints what happens there."""
    import socket

    if not os.environ.get(INSIDE_NETNS):
        refusal = harness.lan_namespace_refusal()
        if refusal:
            raise SystemExit(refusal)
        script = os.path.join(ROOT, "tests", "support", "lan_netns.sh")
        env = dict(os.environ, **{INSIDE_NETNS: "1"})
        done = subprocess.run(["unshare", "-rn", "sh", script, "sh", "-c", ADD_DEVICES, "sh",
                               sys.executable, os.path.abspath(__file__), "link-local",
                               "--host", binary], env=env, timeout=300)
        raise SystemExit(done.returncode)
    import nacl.signing

    scope = socket.if_nametoindex("qm1")
    with PairedHost(binary, listen="::") as h:
        def sign_in(source, key=None):
            try:
                conn, reply = harness.sign_in_from(h.pair_uri, key or h.key, h.device_id,
                                                   source, "fe80::1", scope)
            except (OSError, ConnectionError) as e:
                return f"refused ({type(e).__name__})"
            conn.close()
            return reply.get("t") if reply.get("t") != "error" else f"error {reply['code']}"

        def tls_from(source):
            raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            raw.settimeout(10)
            raw.bind((source, 0, 0, scope))
            raw.connect(("fe80::1", h.port, 0, scope))
            try:
                return harness.tls_context().wrap_socket(raw)
            except (OSError, ConnectionError) as e:
                raw.close()
                return type(e).__name__

        held = [tls_from("fe80::10") for _ in range(8)]
        print(f"fe80::10 holds {sum(not isinstance(c, str) for c in held)} TLS connections; "
              f"a ninth: {tls_from('fe80::10')}")
        print(f"fe80::20 signs in: {sign_in('fe80::20')}")
        for c in held:
            c.close()
        stranger = nacl.signing.SigningKey.generate()
        for i in range(5):
            print(f"fe80::10 sign-in {i + 1} with a key that is not the device's: "
                  f"{sign_in('fe80::10', stranger)}")
        print(f"fe80::10 signs in with the device's key: {sign_in('fe80::10')}")
        print(f"fe80::20 signs in: {sign_in('fe80::20')}")
        h.host.stop()
        events = [e for e in h.host.audit_events() if e["ev"] in ("auth_fail", "rate_limited",
                                                                   "auth_ok")]
        print("audit: " + ", ".join(f"{e['ev']} {e['peer']}" for e in events))
    print(f"log: {h.log_count('per-peer connection limit reached')} 'per-peer connection limit "
          f"reached'")


def crowd_sources(n):
    """`n` loopback addresses of their own, from 127.0.10.1 on."""
    return [f"127.0.{10 + i // 250}.{1 + i % 250}" for i in range(n)]


async def crowd_in_place(h, kind, sources, per_source):
    """Holders of `per_source` connections of `kind` ("tcp", "tls", "links") from each of
    `sources`, once every one has been in (or a minute has passed): (tasks, stop, counts)."""
    stop = asyncio.Event()
    counts = front_crowd.Counts()
    hold = {"tcp": front_crowd.hold_tcp, "tls": front_crowd.hold_requests,
            "links": front_crowd.hold_links}[kind]
    tasks = hold(h.port, sources, per_source, stop, counts)
    deadline = time.monotonic() + 60
    while counts.opened < len(sources) * per_source and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    return tasks, stop, counts


async def slow_phone(h, addresses, kind, known, delay, pause, tries):
    """One row: the crowd in place, then the phone's tries through the relay."""
    if known:
        ok, _, what = await h.signin()
        if not ok:
            raise RuntimeError(f"the phone's first sign-in failed: {what}")
    tasks, stop, counts = await crowd_in_place(h, kind, crowd_sources(addresses), 1)
    print(f"  crowd of {addresses} ({kind}) in place: {counts}", flush=True)
    results = []
    async with front_crowd.DelayProxy(h.port, "127.0.0.1", delay) as relay:
        for i in range(tries):
            ok, took, what = await h.signin(uri=relay.uri(h.pair_uri), pause=pause)
            results.append(ok)
            print(f"  try {i + 1:2}: {'signed in' if ok else 'NOT signed in'} ({what}) in "
                  f"{took:.2f} s; crowd {counts}", flush=True)
    await front_crowd.stop_all(tasks, stop)
    return results, counts


# known-crowd's rows: what became of the device's sign-ins from the crowd's addresses, the kind of
# the crowd's connections, the phone, the crowd's addresses and connections per address, and the
# phone's one-way delay in seconds.
KNOWN_CROWD_ROWS = {
    "revoked-tls": ("revoked", "tls", "unseen", 8, 8, 0.0),
    "revoked-tcp": ("revoked", "tcp", "known", 8, 8, 0.0),
    "revoked-links": ("revoked", "links", "unseen", 8, 8, 0.0),
    "paused-tls": ("refused-paused", "tls", "unseen", 8, 8, 0.0),
    "paired-tls": ("paired", "tls", "known", 8, 8, 0.0),
    # Not run unless asked for.
    "resumed-tls": ("paused-resumed", "tls", "unseen", 8, 8, 0.0),
    "paired-unseen": ("paired", "tls", "unseen", 8, 8, 0.0),
    "paired-64x1-tls": ("paired", "tls", "known", 64, 1, 0.1),
    "paired-64x1-tcp": ("paired", "tcp", "known", 64, 1, 0.1),
}
KNOWN_CROWD_DEFAULT = "revoked-tls,revoked-tcp,revoked-links,paused-tls,paired-tls"


def known_crowd_sources(n):
    """The crowd's `n` addresses, from 127.0.40.11 on."""
    return [f"127.0.40.{11 + i}" for i in range(n)]


def device_signs_in(h, name, source):
    """One sign-in of the paired device `name` from `source`, its link closed after: what the
    host answered ("ok" or an error code). The session of the one before may still be ending, so
    "busy" is tried again, a bounded number of times."""
    device_id, key = h.others[name]
    what = None
    for _ in range(50):
        try:
            conn, reply = harness.sign_in_from(h.pair_uri, key, device_id, source)
            conn.close()
        except (OSError, ConnectionError) as e:
            return type(e).__name__
        what = reply.get("code") if reply.get("t") == "error" else reply.get("t")
        if what != "busy":
            return what
        time.sleep(0.1)
    return what


def command(h, args):
    """A command run against the host, as a person would: its output, or its error."""
    code, out, err = harness.run_cli(args, h.home)
    return " ".join(out.split()) if code == 0 else f"failed ({code}): {err.strip()}"


async def known_crowd(h, kind, sources, per_source, delay, tries, every):
    """The crowd from the device's addresses in place, then the phone's tries (through a relay
    `delay` seconds away when not 0)."""
    tasks, stop, counts = await crowd_in_place(h, kind, sources, per_source)
    print(f"  crowd of {len(sources)} x {per_source} ({kind}) in place: {counts}", flush=True)
    results = []
    async with front_crowd.DelayProxy(h.port, "127.0.0.1", delay) as relay:
        uri = relay.uri(h.pair_uri) if delay else None
        for i in range(tries):
            if i:
                await asyncio.sleep(every)
            ok, took, what = await h.signin(uri=uri)
            results.append(ok)
            print(f"  try {i + 1:2}: {'signed in' if ok else 'NOT signed in'} ({what}) in "
                  f"{took:.2f} s; crowd {counts}", flush=True)
    await front_crowd.stop_all(tasks, stop)
    return results, counts


def known_crowd_row(h, row, tries, every):
    """One row of known-crowd on a fresh host: (results, crowd counts, refusals logged)."""
    then, kind, phone, addresses, per_source, delay = row
    sources = known_crowd_sources(addresses)
    if then == "refused-paused":
        print(f"  kill-all: {command(h, ['kill-all'])}")
    answers = [device_signs_in(h, "Tablet", s) for s in sources]
    counted = ", ".join(f"{answers.count(a)} {a}" for a in sorted(set(answers)))
    print(f"  the device signs in from {sources[0]}-{sources[-1].rsplit('.', 1)[1]}: {counted}")
    if then == "revoked":
        print(f"  devices revoke: {command(h, ['devices', 'revoke', h.others['Tablet'][0]])}")
    if then == "paused-resumed":
        print(f"  kill-all: {command(h, ['kill-all'])}")
    if then in ("refused-paused", "paused-resumed"):
        print(f"  resume: {command(h, ['resume'])}")
    if phone == "known":
        ok, _, what = asyncio.run(h.signin())
        print(f"  the phone signs in once before the crowd: {what}")
        if not ok:
            raise RuntimeError(f"the phone's first sign-in failed: {what}")
    results, counts = asyncio.run(known_crowd(h, kind, sources, per_source, delay, tries, every))
    return results, counts, h.log_count("connection limit reached")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["failed-links", "crowd", "slow-phone", "link-local",
                                        "known-crowd"])
    p.add_argument("--host", default=os.path.join(ROOT, "build", "release", "host",
                                                  "quillmar-host"))
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--nofile", type=int, default=None)
    p.add_argument("--tries", type=int, default=None, help="10; 6 for known-crowd")
    p.add_argument("--procs", type=int, default=4, help="client processes of the flood")
    p.add_argument("--delay-ms", type=float, default=100.0, help="the phone's one-way delay")
    p.add_argument("--auth-pause", type=float, default=0.0)
    p.add_argument("--addresses", default="64,128")
    p.add_argument("--kinds", default="tcp,tls")
    p.add_argument("--phones", default="known,unseen")
    p.add_argument("--rows", default=KNOWN_CROWD_DEFAULT)
    p.add_argument("--every", type=float, default=1.0, help="seconds between known-crowd's tries")
    args = p.parse_args()
    if args.tries is None:
        args.tries = 6 if args.scenario == "known-crowd" else 10
    raise_own_nofile()
    if args.scenario == "known-crowd":
        rows = []
        for name in args.rows.split(","):
            row = KNOWN_CROWD_ROWS[name]
            then, kind, phone, addresses, per_source, delay = row
            print(f"{name}: the device's sign-ins {then}; crowd {kind}, {addresses} x {per_source};"
                  f" phone {phone}, {delay * 1000:.0f} ms away", flush=True)
            with PairedHost(args.host, others=("Tablet",)) as h:
                results, counts, refusals = known_crowd_row(h, row, args.tries, args.every)
                h.host.stop()
            rows.append((name, row, sum(results), len(results), refusals, counts))
        print(f"\nhost {args.host}; a device signed in from each of the crowd's addresses; the "
              f"phone tries {args.tries} times, {args.every:g} s apart")
        print(f"{'row':16} {'sign-ins':15} {'crowd':11} {'phone':6} {'delay':>6} {'signed in':>10}"
              f" {'limit log':>9}  crowd")
        for name, (then, kind, phone, addresses, per_source, delay), ok, tries, refusals, counts \
                in rows:
            shape = f"{kind} {addresses}x{per_source}"
            print(f"{name:16} {then:15} {shape:11} {phone:6} {f'{delay * 1000:.0f} ms':>6} "
                  f"{f'{ok} of {tries}':>10} {refusals:9}  {counts}")
        return
    if args.scenario == "link-local":
        link_local(args.host)
        return
    if args.scenario == "slow-phone":
        rows = []
        for phone in args.phones.split(","):
            for kind in args.kinds.split(","):
                for n in (int(a) for a in args.addresses.split(",")):
                    print(f"phone {phone}, {args.delay_ms:.0f} ms away, auth after "
                          f"{args.auth_pause:.1f} s; crowd of {n} addresses, {kind}:", flush=True)
                    with PairedHost(args.host) as h:
                        results, counts = asyncio.run(slow_phone(
                            h, n, kind, phone == "known", args.delay_ms / 1000.0,
                            args.auth_pause, args.tries))
                        h.host.stop()
                    rows.append((phone, kind, n, sum(results), len(results),
                                 results.index(True) + 1 if True in results else None, counts))
        print(f"\nhost {args.host}; phone {args.delay_ms:.0f} ms away (one way), "
              f"auth {args.auth_pause:.1f} s after hello")
        print(f"{'phone':8} {'crowd':5} {'addresses':>9} {'signed in':>10} {'first at':>9}  crowd")
        for phone, kind, n, ok, tries, first, counts in rows:
            print(f"{phone:8} {kind:5} {n:9} {f'{ok} of {tries}':>10} "
                  f"{(f'try {first}' if first else '-'):>9}  {counts}")
        return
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
