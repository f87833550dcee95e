"""Rounds of stopping the real quillmar-host the ways a person and a phone stop it, for figures
taken by hand (a release build on a busy machine); not a test of its own.

    QUILLMAR_HOST_BINARY=build/release/host/quillmar-host python3 quit_rounds.py stalled [ROUNDS]
    ... quit_rounds.py streaming [ROUNDS] [CPU]
    ... quit_rounds.py signals
    ... quit_rounds.py idle [ROUNDS]

stalled:   a signed-in phone that stopped reading, then SIGTERM.
streaming: a phone streaming at 1080p from a host pinned to CPU (3 unless given), which three
           busy loops share, then SIGTERM.
signals:   the menu bar in a terminal with a pairing request on screen, and two Ctrl-C or two
           SIGTERM 0, 50, 100 and 150 ms apart.
idle:      SIGTERM with connections that wait on their client: none, each kind of
           harness.IdleConnection alone (a TLS handshake begun, TLS up and no request, a kept-alive
           connection, a link that never signed in), and one of each together.
Each round prints one row: the exit status, how long the end took, and what the audit log holds.
"""
import asyncio
import signal
import subprocess
import sys
import time

from harness import Host, IdleConnection, host_with_paired_phone, stalled_phone
from phone import Phone
from test_tray_terminal import two_signals

RUN = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", "0"]
DEVICE = "55555555-5555-4555-8555-555555555555"


def session_row(host, session, took):
    events = host.audit_events()
    ends = [e["reason"] for e in events if e["ev"] == "session_end" and e["session"] == session]
    last = events[-1]["ev"] if events else None
    return (f"exit {host.proc.returncode}  {took * 1000:5.0f} ms  "
            f"session_end {len(ends)} {ends}  last record {last}")


def stalled():
    with host_with_paired_phone(RUN, DEVICE) as (host, uri, key):
        conn, session = stalled_phone(uri, key, DEVICE)
        try:
            asked = time.monotonic()
            host.stop(signal.SIGTERM, 30)
            return session_row(host, session, time.monotonic() - asked)
        finally:
            conn.close()


def streaming(cpu):
    with host_with_paired_phone(RUN, DEVICE) as (host, uri, key):
        subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(host.proc.pid)], check=True,
                       capture_output=True)

        async def run():
            phone = await Phone.connect(uri, key, DEVICE)
            stream = await phone.start_stream(max_w=1920, max_h=1080, fps=30, kbps=8000)
            await stream.wait_frames(10, timeout=60)
            asked = time.monotonic()
            await asyncio.get_running_loop().run_in_executor(None, host.stop)
            took = time.monotonic() - asked
            await stream.close()
            await phone.close()
            return session_row(host, phone.session, took)

        return asyncio.run(run())


def idle(kinds):
    with Host(RUN) as host:
        port = host.wait_ready()["port"]
        conns = [IdleConnection(port, kind) for kind in kinds]
        try:
            asked = time.monotonic()
            code = host.stop(signal.SIGTERM, 30)
            took = time.monotonic() - asked
            closed = [c.ended.wait(5) for c in conns]
        finally:
            for c in conns:
                c.close()
        events = host.audit_events()
        last = events[-1]["ev"] if events else None
        ends = ", ".join(f"{c.kind} {'closed' if done else 'OPEN'}"
                         + (f" {'with' if c.close_frame else 'WITHOUT'} a close frame"
                            if c.kind == "link" else "")
                         for c, done in zip(conns, closed))
        return f"exit {code}  {took * 1000:5.0f} ms  last record {last}  {ends or '-'}"


def main():
    what = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if what == "idle":
        for kinds in [()] + [(k,) for k in IdleConnection.KINDS] + [IdleConnection.KINDS]:
            for i in range(rounds):
                print(f"{'+'.join(kinds) or 'none':31} round {i + 1}: {idle(kinds)}", flush=True)
    elif what == "stalled":
        for i in range(rounds):
            print(f"round {i + 1:2}: {stalled()}", flush=True)
    elif what == "streaming":
        cpu = int(sys.argv[3]) if len(sys.argv) > 3 else 3
        loops = [subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"])
                 for _ in range(3)]
        try:
            for i in range(rounds):
                print(f"round {i + 1:2}: {streaming(cpu)}", flush=True)
        finally:
            for p in loops:
                p.kill()
                p.wait()
    else:
        print("signals  gap     exit  took      terminal after         phone        audit")
        for how in ("Ctrl-C", "SIGTERM"):
            for gap in (0, 0.05, 0.1, 0.15):
                seen = two_signals(how, gap)
                phone = seen["phone"]
                phone = phone.get("code") if isinstance(phone, dict) else phone
                denials = [via for ev, via in seen["audit"] if ev == "pair_denied"]
                terminal = ("modes back" if seen["line editing and echo"] else "RAW") + ", " + (
                    "screen back" if seen["screen given back"] else "ALT SCREEN")
                print(f"{how:8} {int(gap * 1000):3} ms  {seen['status']!s:>4}  "
                      f"{seen['took'] * 1000:5.0f} ms  {terminal:22} {phone!s:12} "
                      f"pair_denied via {denials}, last {seen['audit'][-1][0]}", flush=True)


if __name__ == "__main__":
    main()
