"""Rounds of stopping the real quillmar-host the ways a person and a phone stop it, for figures
taken by hand (a release build on a busy machine); not a test of its own.

    QUILLMAR_HOST_BINARY=build/release/host/quillmar-host python3 quit_rounds.py stalled [ROUNDS]
    ... quit_rounds.py streaming [ROUNDS] [CPU]
    ... quit_rounds.py signals
    ... quit_rounds.py hangup [ROUNDS]
    ... quit_rounds.py background
    ... quit_rounds.py idle [ROUNDS]

stalled:   a signed-in phone that stopped reading, then SIGTERM.
streaming: a phone streaming at 1080p from a host pinned to CPU (3 unless given), which three
           busy loops share, then SIGTERM.
signals:   the menu bar in a terminal with a pairing request on screen, and two Ctrl-C or two
           SIGTERM 0, 50, 100 and 150 ms apart.
hangup:    the menu bar in a tmux pane, started from the pane's shell, with a phone streaming;
           then the pane is killed, as a person closes the terminal window (5 rounds unless given).
background: the menu bar in a tmux pane, Ctrl-Z, `bg`, then SIGTERM, `quillmar-host quit`,
           SIGQUIT or SIGHUP; and Ctrl-Z then `fg`, and Ctrl-Z, `bg`, `fg`: the pane's modes,
           screen and a Tab.
idle:      SIGTERM with connections that wait on their client: none, each kind of
           harness.IdleConnection alone (a TLS handshake begun, TLS up and no request, a kept-alive
           connection, a link that never signed in), and one of each together.
The tmux modes need tmux; the host runs there as a job of the pane's bash.
Each round prints one row: the exit status, how long the end took, and what the audit log holds.
"""
import asyncio
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import (HOST_BINARY, Host, IdleConnection, audit_events_of, data_dir_of,
                     host_with_paired_phone, paired_device, pairing_uri, process_state, run_cli,
                     stalled_phone, wait_until, write_devices)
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


class Pane:
    """A tmux pane of its own server, 200 × 60, with an interactive bash in which the host is
    started as a person starts it: typed at the prompt, its log sent to a file."""
    made = 0

    def __init__(self, home, args):
        Pane.made += 1
        self.socket = f"qm-quit-rounds-{os.getpid()}-{Pane.made}"
        self.home = home
        self.log = os.path.join(home, "host.log")
        self.tmux("new-session", "-d", "-s", "qm", "-x", "200", "-y", "60",
                  "env PS1='$ ' bash --norc --noprofile -i")
        binary = os.path.abspath(shutil.which(HOST_BINARY) or HOST_BINARY)
        command = shlex.join(["env", f"HOME={home}", "QUILLMAR_LOG=info", binary] + args)
        self.keys(f"ulimit -c 0; {command} 2>{shlex.quote(self.log)}", "Enter")
        shell = int(self.show("#{pane_pid}"))
        children = f"/proc/{shell}/task/{shell}/children"
        self.pid = None

        def started():
            with open(children) as f:
                found = f.read().split()
            self.pid = int(found[0]) if found else None
            return self.pid is not None
        if not wait_until(started, 10):
            raise AssertionError("the host did not start in the pane")
        # The env program execs the host: the same process.
        if not wait_until(lambda: "Ctrl-O menu" in self.text(), 30):
            raise AssertionError(f"no menu bar in the pane:\n{self.text()}")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "qm", *keys)

    def show(self, fmt):
        return self.tmux("display-message", "-p", "-t", "qm", fmt).strip()

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "qm")

    def state(self):
        return process_state(self.pid)

    def modes(self):
        """`stty -a` of the pane's terminal: its line modes and whether it shows the alternate
        screen and the cursor."""
        stty = subprocess.run(["stty", "-a", "-F", self.show("#{pane_tty}")],
                              capture_output=True, text=True).stdout
        flags = " ".join(f for f in ("icanon", "-icanon", "echo", "-echo")
                         if re.search(rf"(^|\s){re.escape(f)}(\s|$)", stty))
        return (f"stty {flags}, alternate screen {self.show('#{alternate_on}')}, "
                f"cursor shown {self.show('#{cursor_flag}')}")

    def selected(self):
        """The chosen button's title, "close box" when it is a window's close box."""
        text = self.text()
        if "> [x] <" in text:
            return "close box"
        m = re.search(r"> [\[(] (.+?) [\])] <", text)
        return m.group(1) if m else None

    def wait_ended(self, timeout=15):
        return wait_until(lambda: self.state() in (None, "Z"), timeout, 0.002)

    def close(self):
        if self.pid and self.state() not in (None, "Z"):
            os.kill(self.pid, signal.SIGKILL)
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def hangup_round():
    home = tempfile.mkdtemp(prefix="qm-hangup-")
    key, record = paired_device(DEVICE, "Phone")
    write_devices(home, [record])
    pane = Pane(home, ["run", "--port", "0", "--listen", "127.0.0.1", "--no-mdns",
                       "--no-notify", "--synthetic"])
    try:
        uri = pairing_uri(home)

        async def run():
            phone = await Phone.connect(uri, key, DEVICE)
            stream = await phone.start_stream(max_w=640, max_h=360, fps=30, kbps=2000)
            await stream.wait_frames(10, timeout=60)
            asked = time.monotonic()
            pane.tmux("kill-pane", "-t", "qm")
            ended = asyncio.get_running_loop().run_in_executor(None, pane.wait_ended)
            try:
                bye = await phone.next("bye", timeout=10)
            except AssertionError as e:
                bye = str(e)
            gone = await ended
            took = time.monotonic() - asked
            await stream.close()
            await phone.close()
            return phone.session, bye, gone, took

        session, bye, gone, took = asyncio.run(run())
        events = audit_events_of(home)
        names = [e["ev"] for e in events]
        ends = [i for i, e in enumerate(events)
                if e["ev"] == "session_end" and e.get("session") == session]
        stop = names.index("agent_stop") if "agent_stop" in names else None
        order = ("session_end then agent_stop" if ends and stop is not None and ends[-1] < stop
                 else f"ORDER {names}")
        sock = os.path.exists(os.path.join(data_dir_of(home), "control.sock"))
        reason = [events[i].get("reason") for i in ends]
        return (f"{'ended' if gone else 'STILL RUNNING'} after {took * 1000:5.0f} ms  bye {bye}  "
                f"{order} {reason}  last {names[-1] if names else None}  "
                f"control.sock {'LEFT' if sock else 'gone'}")
    finally:
        pane.close()
        shutil.rmtree(home, ignore_errors=True)


RUN_IN_PANE = ["run", "--port", "0", "--listen", "127.0.0.1", "--no-mdns", "--no-notify",
               "--synthetic"]


def suspend(pane):
    pane.keys("C-z")
    if not wait_until(lambda: pane.state() == "T", 10):
        raise AssertionError("Ctrl-Z did not stop the host")
    wait_until(lambda: "Stopped" in pane.text(), 5)


def background_round(ending):
    home = tempfile.mkdtemp(prefix="qm-background-")
    pane = Pane(home, RUN_IN_PANE)
    try:
        suspend(pane)
        pane.keys("bg", "Enter")
        wait_until(lambda: pane.state() in ("S", "R"), 10)
        state_in_background = pane.state()
        asked = time.monotonic()
        if ending == "quit":
            run_cli(["quit"], home)
        else:
            os.kill(pane.pid, getattr(signal, ending))
        gone = pane.wait_ended(15)
        took = time.monotonic() - asked
        time.sleep(max(0.0, asked + 3 - time.monotonic()))
        after = subprocess.run(["ps", "-o", "stat=", "-p", str(pane.pid)], capture_output=True,
                               text=True).stdout.strip() or "gone"
        last = [e["ev"] for e in audit_events_of(home)][-1:]
        with Host(["run", "--no-tray", "--port", "0", "--listen", "127.0.0.1", "--no-mdns",
                   "--synthetic"], home=home) as second:
            ready = second.wait_ready() is not None
            status = second.stop()
        return (f"{ending:8} in background ({state_in_background})  "
                f"{'ended' if gone else 'NOT ENDED'} after {took * 1000:5.0f} ms  "
                f"ps after 3 s: {after:5}  last record {last}  new host on the same HOME: "
                f"{'started' if ready else 'REFUSED'}, stopped with {status}")
    finally:
        pane.close()
        shutil.rmtree(home, ignore_errors=True)


def to_front(pane, label):
    pane.keys("fg", "Enter")
    if not wait_until(lambda: pane.show("#{alternate_on}") == "1"
                      and "Pair a Device" in pane.text(), 10):
        return f"{label}: NOT REDRAWN: {pane.modes()}"
    modes = pane.modes()
    before = pane.selected()
    pane.keys("Tab")
    wait_until(lambda: pane.selected() not in (None, before), 5)
    after = pane.selected()
    pane.keys("Tab")
    wait_until(lambda: pane.selected() not in (None, after), 5)
    return (f"{label}: ps {pane.state()}, {modes}, drawn again ({pane.text().splitlines()[0]}), "
            f"Tab: {before} -> {after} -> {pane.selected()}")


def front_rounds():
    home = tempfile.mkdtemp(prefix="qm-front-")
    pane = Pane(home, RUN_IN_PANE)
    try:
        rows = [f"running: ps {pane.state()}, {pane.modes()}"]
        suspend(pane)
        rows.append(f"Ctrl-Z: ps {pane.state()}, {pane.modes()} (the shell's prompt)")
        rows.append(to_front(pane, "Ctrl-Z, fg"))
        suspend(pane)
        pane.keys("bg", "Enter")
        wait_until(lambda: pane.state() in ("S", "R"), 10)
        rows.append(f"Ctrl-Z, bg: ps {pane.state()}, {pane.modes()} (the shell's prompt)")
        rows.append(to_front(pane, "Ctrl-Z, bg, fg"))
        return rows
    finally:
        pane.close()
        shutil.rmtree(home, ignore_errors=True)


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
    elif what == "hangup":
        for i in range(rounds if len(sys.argv) > 2 else 5):
            print(f"round {i + 1:2}: {hangup_round()}", flush=True)
    elif what == "background":
        for ending in ("SIGTERM", "quit", "SIGQUIT", "SIGHUP"):
            print(background_round(ending), flush=True)
        for row in front_rounds():
            print(row, flush=True)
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
