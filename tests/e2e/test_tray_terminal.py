"""A person at a Linux machine pairs a phone with the host started in a terminal: the menu bar's
windows are drawn there as text, the QR code in block characters, and the person's keys choose
the buttons, type the code and pick the menu items. And the ways a terminal ends or lends itself:
two Ctrl-C, the window closed, and the host stopped, continued and ended by its shell."""
import asyncio
import json
import os
import re
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (Host, authenticate, host_with_paired_phone, pairing_uri, process_state,
                     run_cli, wait_until)

PAIR_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host",
                           "server", "tests", "data", "pair_client.py")
RUN = ["run", "--port", "0", "--listen", "127.0.0.1", "--no-mdns", "--no-notify", "--synthetic"]
TAB = "\t"
ENTER = "\r"
CTRL_O = "\x0f"
ESC = "\x1b"
BLOCKS = {"\u2588": (1, 1), "\u2580": (1, 0), "\u2584": (0, 1), " ": (0, 0)}


def window(screen, title):
    """The lines of a window the screen shows, without their frame; None when it shows none."""
    lines = screen.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("\u250c\u2500") and title in line:
            body = []
            for inner in lines[i + 1:]:
                if inner.startswith("\u2514"):
                    return body
                body.append(inner[2:] if inner.startswith("\u2502 ") else inner)
            return None  # not drawn to its end yet
    return None


def read_qr(lines):
    """What zbarimg reads from the block characters of a window, as a person's phone would."""
    rows = []
    for line in lines:
        if line and set(line) <= set(BLOCKS) and line.strip():
            rows.append([BLOCKS[c][0] for c in line])
            rows.append([BLOCKS[c][1] for c in line])
    if not rows:
        return None
    scale, width, height = 4, len(rows[0]) * 4, len(rows) * 4
    pixels = bytearray()
    for row in rows:
        line = bytearray()
        for light in row:
            line += bytes([255 if light else 0]) * scale
        pixels += bytes(line) * scale
    with tempfile.NamedTemporaryFile(suffix=".pgm", delete=False) as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height) + bytes(pixels))
        path = f.name
    try:
        done = subprocess.run(["/usr/bin/zbarimg", "--quiet", "--raw", path],
                              capture_output=True, timeout=30)
    finally:
        os.unlink(path)
    return done.stdout.decode().strip() or None


def selected(screen):
    m = re.search(r"> ([\[(]) (.+?) [\])] <", screen)
    return (m.group(2), m.group(1) == "[") if m else None


class TerminalPairing(unittest.TestCase):
    def choose(self, host, title):
        """Tabs to the button titled `title`; returns the screen that shows it chosen."""
        for _ in range(12):
            screen = host.screen()
            now = selected(screen)
            if now and now[0] == title:
                return screen
            host.type_keys(TAB)
            host.wait_screen(lambda s: selected(s) is not None and selected(s) != now, timeout=5)
        self.fail(f"no button {title} on the screen:\n{host.screen()}")

    def from_menu(self, host, title):
        """Opens the menu and chooses the item titled `title` by its number."""
        host.type_keys(CTRL_O)
        line = re.compile(r"^\s*(\d+)\s+" + re.escape(title) + "$", re.M)
        screen = host.wait_screen(lambda s: line.search(s) is not None)
        self.assertIsNotNone(screen, host.screen())
        host.type_keys(line.search(screen).group(1) + ENTER)

    def phone(self, uri, *args):
        """The phone pairing with `uri`, a client of its own; killed if the test ends first."""
        proc = subprocess.Popen(["/usr/bin/python3", PAIR_CLIENT, uri, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.addCleanup(stop)
        return proc

    def phone_result(self, proc):
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err.decode())
        return json.loads(out)

    def qr_uri(self, host):
        """The pairing URI that the QR code on the screen holds."""
        screen = host.wait_screen(lambda s: read_qr(window(s, "Pair a Device") or []))
        self.assertIsNotNone(screen, host.screen())
        return read_qr(window(screen, "Pair a Device"))

    def test_a_person_pairs_a_phone_by_typing_in_the_terminal(self):
        with Host(RUN, terminal=True) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            # The first run opens pairing: the guide to the permissions first when one is missing.
            screen = host.wait_screen(lambda s: window(s, "Pair a Device") is not None
                                      or window(s, "Before You Pair") is not None)
            self.assertIsNotNone(screen, host.stderr())
            if window(screen, "Before You Pair") is not None:
                self.choose(host, "Skip for Now")
                host.type_keys(ENTER)
            uri = self.qr_uri(host)
            self.assertTrue(uri.startswith("quillmar://pair?"), uri)
            self.assertIn("Open Quillmar on your phone and scan this code.",
                          window(host.screen(), "Pair a Device"))

            phone = self.phone(uri)
            screen = host.wait_screen(lambda s: window(s, "Pairing Request") is not None)
            self.assertIsNotNone(screen, host.stderr())
            request = window(screen, "Pairing Request")
            self.assertIn("\u201cPython phone\u201d wants to pair", request)
            code = next(l.strip() for l in request if re.fullmatch(r"\d{3} \d{3}", l.strip()))
            # The QR window went away with the code that was used.
            self.assertIsNone(window(screen, "Pair a Device"))

            host.type_keys(code.replace(" ", ""))
            self.assertIsNotNone(host.wait_screen(
                lambda s: f"[ {code.replace(' ', '')}_ ]" in "\n".join(
                    window(s, "Pairing Request") or [])), host.screen())
            self.choose(host, "Approve")
            # Approve is off until the window has been still for 3 s with the code typed.
            ready = "Codes match. Approve only if you started this pairing."
            screen = host.wait_screen(lambda s: selected(s) == ("Approve", True)
                                      and ready in (window(s, "Pairing Request") or []), timeout=10)
            self.assertIsNotNone(screen, host.screen())
            host.type_keys(ENTER)

            seen = self.phone_result(phone)
            self.assertEqual(seen["sas"], code.replace(" ", ""))
            self.assertTrue(seen["session"])
            self.assertIn("pairing approved in the approval window", host.stderr())
            self.assertRegex(host.stderr(), r"pairing decided in the tray.*approve=true.*via=window")
            self.assertIsNotNone(host.wait_screen(lambda s: window(s, "Pairing Request") is None))

            # With a device paired, pairing opens from the menu; Esc presses Deny.
            self.from_menu(host, "Show Pairing Code\u2026")
            phone = self.phone(self.qr_uri(host), "--expect-denied")
            self.assertIsNotNone(host.wait_screen(
                lambda s: window(s, "Pairing Request") is not None), host.stderr())
            host.type_keys(ESC)
            self.assertEqual(self.phone_result(phone)["denied"],
                             {"t": "error", "code": "pair_denied"})
            self.assertTrue(wait_until(lambda: [e.get("via") for e in host.audit_events()
                                                if e["ev"] == "pair_denied"] == ["window"]))

            # Quit from the menu.
            self.from_menu(host, "Quit Quillmar")
            self.assertEqual(host.wait_exit(20), 0, host.stderr())


CTRL_C = "\x03"
ENTER_SCREEN = b"\x1b[?1049h"
LEAVE_SCREEN = b"\x1b[?25h\x1b[?1049l"


def screen_given_back(out):
    """Whether the alternate screen was left, with the cursor shown, after it was last entered,
    and nothing drawn since. A Ctrl-C typed once the host gave its terminal back is echoed there
    as "^C" by the terminal itself, as under a shell."""
    left = out.rfind(LEAVE_SCREEN)
    if left < 0 or left < out.rfind(ENTER_SCREEN):
        return False
    return out[left + len(LEAVE_SCREEN):].replace(b"^C", b"") == b""


def two_signals(how, gap):
    """The menu bar in a terminal with a phone's pairing request on screen, ended by two Ctrl-C
    (or two SIGTERM) `gap` seconds apart: what the person, the phone and the audit log then see.
    Raises when the round cannot be set up."""
    with Host(RUN, terminal=True, controlling_terminal=True) as host:
        if host.wait_ready() is None:
            raise AssertionError(f"no ready line: {host.stderr()}")
        phone = subprocess.Popen(["/usr/bin/python3", PAIR_CLIENT, pairing_uri(host.home),
                                  "--expect-denied"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if host.wait_screen(lambda s: window(s, "Pairing Request") is not None) is None:
                raise AssertionError(f"no request on screen: {host.stderr()}")
            asked = time.monotonic()
            for i in range(2):
                if i:
                    time.sleep(gap)
                if how == "Ctrl-C":
                    host.type_keys(CTRL_C)
                else:
                    host.proc.send_signal(signal.SIGTERM)
            status = host.wait_exit(30)
            took = time.monotonic() - asked
            lflag = termios.tcgetattr(host.terminal)[3]
            out, err = phone.communicate(timeout=30)
            return {
                "status": status,
                "took": took,
                "stderr": host.stderr(),
                "line editing and echo": bool(lflag & termios.ICANON and lflag & termios.ECHO),
                "screen given back": screen_given_back(host.terminal_output()),
                "phone": (json.loads(out).get("denied") if phone.returncode == 0
                          else f"failed: {err.decode()[-300:]}"),
                "audit": [(e["ev"], e.get("via")) for e in host.audit_events()],
            }
        finally:
            if phone.poll() is None:
                phone.kill()
                phone.communicate()


class TwoSignalsWithARequestOnScreen(unittest.TestCase):
    """A person presses Ctrl-C twice (or a service manager sends SIGTERM twice) while a phone's
    pairing request is on screen: the second signal must not cut the host's orderly end short."""

    def test_the_end_is_orderly_and_the_terminal_given_back(self):
        failed = []
        for how in ("Ctrl-C", "SIGTERM"):
            for gap in (0.05, 0.1):
                seen = two_signals(how, gap)
                problems = []
                if seen["status"] != 0:
                    problems.append(f"the host ended with {seen['status']}: {seen['stderr']}")
                if not seen["line editing and echo"]:
                    problems.append("the terminal was left without line editing or echo")
                if not seen["screen given back"]:
                    problems.append("the alternate screen was not left")
                if seen["phone"] != {"t": "error", "code": "pair_denied"}:
                    problems.append(f"the phone saw {seen['phone']}")
                audit = seen["audit"]
                if ("pair_denied", "quit") not in audit or audit[-1][0] != "agent_stop":
                    problems.append(f"audit: {audit}")
                if problems:
                    failed.append((how, gap, problems))
        self.assertEqual(failed, [])


DEVICE = "66666666-6666-4666-8666-666666666666"
CTRL_Z = "\x1a"
CLEAR_SCREEN = b"\x1b[H\x1b[2J"


class ClosingTheWindow(unittest.TestCase):
    """The terminal the menu bar runs in is closed (the window, or a tmux pane killed) while a
    phone is signed in: the host ends as on Ctrl-C."""

    def test_the_phone_is_told_and_the_end_recorded(self):
        with host_with_paired_phone(RUN, DEVICE, terminal=True,
                                    controlling_terminal=True) as (host, uri, key):
            self.assertIsNotNone(host.wait_screen(lambda s: "Ctrl-O menu" in s), host.stderr())

            async def signed_in_until_the_end():
                ws, ok = await authenticate(uri, key, DEVICE)
                self.assertEqual(ok.get("t"), "ok", ok)
                host.hang_up()
                try:
                    return ok["session"], json.loads(await asyncio.wait_for(ws.recv(), 15))
                finally:
                    await ws.close()

            session, bye = asyncio.run(signed_in_until_the_end())
            self.assertEqual(host.wait_exit(15), 0, host.stderr())
            self.assertEqual(bye, {"t": "bye", "reason": "host_quit"})
            events = [(e["ev"], e.get("session"), e.get("reason")) for e in host.audit_events()]
            self.assertIn(("session_end", session, "host_quit"), events)
            self.assertEqual(events[-1][0], "agent_stop", events)
            self.assertFalse(os.path.exists(os.path.join(host.data_dir(), "control.sock")))


def left_the_screen(out):
    """Whether the alternate screen was left, with the cursor shown, after it was last entered."""
    return out.rfind(LEAVE_SCREEN) > out.rfind(ENTER_SCREEN)


def raw(host):
    """Whether the terminal reads key by key without echo, as the view sets it."""
    lflag = termios.tcgetattr(host.terminal)[3]
    return not lflag & termios.ICANON and not lflag & termios.ECHO


def pairing_on_screen(screen):
    return any(window(screen, title) is not None for title in ("Pair a Device", "Before You Pair"))


class InTheBackground(unittest.TestCase):
    """The host started from a shell, stopped with Ctrl-Z, continued in the background and
    brought back with `fg`, as a person does with any command; and ended while in the
    background, whichever way."""

    def suspend(self, host):
        host.type_keys(CTRL_Z)
        self.assertTrue(wait_until(lambda: process_state(host.job_pid()) == "T"), host.stderr())
        # The view left the screen before the process stopped; the bytes may still be on their
        # way through the terminal to this test's reader.
        self.assertTrue(wait_until(lambda: left_the_screen(host.terminal_output())),
                        host.stderr())

    def to_background(self, host):
        self.suspend(host)
        host.type_keys("bg\r")
        self.assertTrue(wait_until(lambda: process_state(host.job_pid()) in ("S", "R")))

    def to_front(self, host):
        """`fg`: the view takes the terminal again, draws it whole, and Tab moves on."""
        entered = host.terminal_output().count(ENTER_SCREEN)

        def drawn_again(screen):
            out = host.terminal_output()
            return (out.count(ENTER_SCREEN) > entered
                    and out.rfind(CLEAR_SCREEN) > out.rfind(ENTER_SCREEN)
                    and pairing_on_screen(screen))
        host.type_keys("fg\r")
        screen = host.wait_screen(drawn_again)
        self.assertIsNotNone(screen, host.stderr())
        self.assertTrue(raw(host))
        before = selected(screen)
        host.type_keys(TAB)
        self.assertIsNotNone(host.wait_screen(
            lambda s: selected(s) is not None and selected(s) != before), host.screen())

    def test_stopped_brought_back_and_ended(self):
        failed = []
        for ending in ("SIGTERM", "quit", "SIGQUIT", "SIGHUP"):
            with Host(RUN, job_shell=True) as host:
                self.assertIsNotNone(host.wait_ready(), host.stderr())
                self.assertIsNotNone(host.wait_screen(pairing_on_screen), host.stderr())
                if ending == "SIGTERM":
                    # Continued in front by `fg` (SIGCONT), then from the background, where `fg`
                    # sends no signal.
                    self.suspend(host)
                    self.to_front(host)
                    self.to_background(host)
                    self.to_front(host)
                self.to_background(host)
                in_background = len(host.terminal_output())
                pid = host.job_pid()
                if ending == "quit":
                    status, _, err = run_cli(["quit"], host.home)
                    self.assertEqual(status, 0, err)
                else:
                    os.kill(pid, getattr(signal, ending))
                if not host.wait_job_end(15):
                    failed.append(f"{ending}: the host did not end ({process_state(pid)})")
                    continue
                problems = []
                if CLEAR_SCREEN in host.terminal_output()[in_background:]:
                    problems.append("drew in the background")
                audit = [e["ev"] for e in host.audit_events()]
                if ending != "SIGQUIT":
                    if audit[-1:] != ["agent_stop"]:
                        problems.append(f"audit {audit}")
                    if os.path.exists(os.path.join(host.data_dir(), "control.sock")):
                        problems.append("control.sock left behind")
                with Host(["run", "--no-tray", "--port", "0", "--listen", "127.0.0.1",
                           "--no-mdns", "--synthetic"], home=host.home) as second:
                    if second.wait_ready() is None:
                        problems.append(f"no second host: {second.stderr()}")
                    elif second.stop() != 0:
                        problems.append(f"the second host ended badly: {second.stderr()}")
                if problems:
                    failed.append(f"{ending}: {problems}")
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
