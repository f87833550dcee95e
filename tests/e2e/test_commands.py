"""Every subcommand of the command line against a running headless host, and without one."""
import asyncio
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import websockets

from harness import (HOST_BINARY, Host, audit_events_of as audit_events, authenticate,
                     data_dir_of as data_dir, keychain_items, paired_device, run_cli, wait_until,
                     write_devices)

RUN = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", "0"]

PHONE = "11111111-1111-4111-8111-111111111111"
TABLET = "22222222-2222-4222-8222-222222222222"
LIVE = "33333333-3333-4333-8333-333333333333"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def seed_devices(home, extra=()):
    """Two paired devices in the device file, as an earlier pairing would have left them."""
    write_devices(home, [
        {"id": PHONE, "name": "Phone", "os": "ios", "publicKey": "A" * 43,
         "perms": ["view", "control"], "pairedAt": 1700000000},
        {"id": TABLET, "name": "Tablet", "os": "android", "publicKey": "B" * 43,
         "perms": ["view"], "pairedAt": 1700000001},
    ] + list(extra))


class WithAgent(unittest.TestCase):
    """One running host driven through the subcommands that need it, in an order that keeps each
    step's expectation independent of the ones before."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qm-e2e-")
        # A phone whose key this test holds, so the independent client can sign in as it.
        cls.live_key, live = paired_device(LIVE, "Live phone")
        seed_devices(cls.home, [live])
        cls.host = Host(RUN, home=cls.home)
        if cls.host.wait_ready() is None:
            raise RuntimeError(cls.host.stderr())

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def cli(self, *args, stdin=None):
        return run_cli(list(args), self.home, stdin=stdin)

    def assert_pretty(self, out):
        """Pretty JSON, two spaces, keys sorted at every level, one final line feed."""
        value = json.loads(out)
        self.assertEqual(out, json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
        return value

    def test_status_and_stats(self):
        code, out, err = self.cli("status")
        self.assertEqual((code, err), (0, ""))
        status = self.assert_pretty(out)
        self.assertEqual(status["port"], self.host.port)
        self.assertEqual(status["pid"], self.host.proc.pid)
        self.assertEqual(set(status["tcc"]), {"accessibility", "postEvents", "screenRecording"})
        code, out, err = self.cli("stats")
        self.assertEqual((code, err), (0, ""))
        self.assertIsInstance(self.assert_pretty(out), dict)

    def test_pair_text_and_json(self):
        code, out, err = self.cli("pair")
        self.assertEqual((code, err), (0, ""), err)
        lines = out.split("\n")
        self.assertEqual(lines[-1], "")
        uri = lines[-2]
        self.assertTrue(uri.startswith("quillmar://"), uri)
        self.assertEqual(lines[-3], "")
        self.assertEqual(lines[-4], "After scanning, approve in the Quillmar window on this Mac: "
                                    "type the 6-digit code shown on the phone, then click Approve.")
        self.assertEqual(lines[-5], "Scan with the Quillmar app. Valid for 5 minutes, single use.")
        self.assertTrue(any("\u2588" in line or "\u2580" in line or "\u2584" in line
                            for line in lines[:-5]), "no QR drawn")

        code, out, err = self.cli("pair", "--json")
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(out.count("\n"), 1)
        self.assertTrue(out.startswith('{"exp":'), out)
        value = json.loads(out)
        self.assertEqual(list(value), ["exp", "uri"])
        self.assertGreater(value["exp"], time.time())
        self.assertTrue(value["uri"].startswith("quillmar://"))

    def test_pending_deny_approve(self):
        code, out, err = self.cli("pending")
        self.assertEqual((code, out, err), (0, "[]\n", ""))
        code, out, err = self.cli("deny", "123456")
        self.assertEqual((code, out, err), (1, "", "error: no pending pairing with that code\n"))
        code, out, err = self.cli("approve", "123456")
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, "error: approve pairings in the Quillmar window on this Mac (type the "
                              "code shown on the phone, then click Approve)\n")

    def test_devices_list_perm_and_revoke(self):
        code, out, err = self.cli("devices", "list")
        self.assertEqual((code, err), (0, ""))
        ids = [d["id"] for d in self.assert_pretty(out)]
        self.assertIn(TABLET, ids)

        code, out, err = self.cli("devices", "perm", TABLET, "+clipboard", "-view", "power")
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(self.assert_pretty(out)["perms"], ["clipboard", "power"])

        # An unknown permission fails before anything is sent.
        code, out, err = self.cli("devices", "perm", TABLET, "+fly")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("unknown permission `fly`", err)

        code, out, err = self.cli("devices", "revoke", TABLET)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.assert_pretty(out), {"name": "Tablet", "revoked": TABLET})
        code, out, err = self.cli("devices", "revoke", TABLET)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)

    def test_kick_and_revoke_end_the_live_session(self):
        code, out, err = self.cli("pair", "--json")
        self.assertEqual(code, 0, err)
        uri = json.loads(out)["uri"]

        async def signed_in():
            ws, ok = await authenticate(uri, self.live_key, LIVE)
            self.assertEqual(ok["t"], "ok", ok)
            code, out, _ = await asyncio.to_thread(self.cli, "sessions")
            self.assertEqual(code, 0)
            self.assertEqual([(s["id"], s["deviceId"]) for s in json.loads(out)],
                             [(ok["session"], LIVE)])
            return ws, ok["session"]

        async def ended(ws, reason):
            bye = json.loads(await asyncio.wait_for(ws.recv(), 10))
            self.assertEqual(bye, {"t": "bye", "reason": reason})
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual(ws.close_code, 1005)  # a bare close frame
            code, out, _ = await asyncio.to_thread(self.cli, "sessions")
            self.assertEqual((code, out), (0, "[]\n"))

        async def scenario():
            ws, kicked = await signed_in()
            code, out, err = await asyncio.to_thread(self.cli, "kick", kicked)
            self.assertEqual((code, out, err), (0, '{\n  "kicked": 1\n}\n', ""))
            await ended(ws, "kicked")

            ws, revoked = await signed_in()
            code, out, err = await asyncio.to_thread(self.cli, "devices", "revoke", LIVE)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(json.loads(out), {"name": "Live phone", "revoked": LIVE})
            await ended(ws, "revoked")

            # The key no longer opens a session.
            again, reply = await authenticate(uri, self.live_key, LIVE)
            await again.close()
            self.assertEqual(reply, {"t": "error", "code": "unauthorized"})
            return kicked, revoked

        kicked, revoked = asyncio.run(scenario())
        ends = [(e["session"], e["device_id"], e["reason"]) for e in self.host.audit_events()
                if e["ev"] == "session_end"]
        self.assertIn((kicked, LIVE, "kicked"), ends)
        self.assertIn((revoked, LIVE, "revoked"), ends)

    def test_sessions_kick_kill_all_resume(self):
        code, out, err = self.cli("sessions")
        self.assertEqual((code, out, err), (0, "[]\n", ""))
        code, out, err = self.cli("kick", "all")
        self.assertEqual((code, out, err), (0, '{\n  "kicked": 0\n}\n', ""))
        code, out, err = self.cli("kick", "All")
        self.assertEqual((code, out, err), (1, "", "error: no session All\n"))
        code, out, err = self.cli("kill-all")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), {"kicked": 0, "paused": True})
        code, out, err = self.cli("resume")
        self.assertEqual((code, out, err), (0, '{\n  "paused": false\n}\n', ""))

    def test_tailnet_only_on_and_off(self):
        code, out, err = self.cli("tailnet-only", "on")
        self.assertEqual((code, out, err), (0, '{\n  "tailnetOnly": true\n}\n', ""))
        code, out, err = self.cli("tailnet-only", "off")
        self.assertEqual((code, out, err), (0, '{\n  "tailnetOnly": false\n}\n', ""))

    def test_unlock_password(self):
        secret = "  s3cret pass "
        code, out, err = self.cli("unlock-password", "set", stdin=(secret + "\r\n\r\n").encode())
        self.assertEqual((code, out, err), (0, "Unlock password stored in the Keychain.\n", ""))
        code, out, err = self.cli("unlock-password", "status")
        self.assertEqual((code, out, err), (0, "unlock password: set\n", ""))
        # Never echoed, never logged.
        self.assertNotIn("s3cret", self.host.stderr())
        for name in ("", "\n", "\r\n"):
            code, out, err = self.cli("unlock-password", "set", stdin=name.encode())
            self.assertEqual((code, out), (1, ""))
            self.assertIn("empty password", err)
        code, out, err = self.cli("unlock-password", "clear")
        self.assertEqual((code, out, err), (0, "Unlock password removed.\n", ""))
        code, out, err = self.cli("unlock-password", "clear")
        self.assertEqual((code, out, err), (0, "Unlock password removed.\n", ""))
        code, out, err = self.cli("unlock-password", "status")
        self.assertEqual((code, out, err), (0, "unlock password: not set\n", ""))

    def test_doctor_with_the_agent(self):
        code, out, err = self.cli("doctor")
        lines = out.splitlines()
        pid = self.host.proc.pid
        for row, name in zip(lines[:3], ["Screen Recording", "Accessibility", "Post events"]):
            self.assertRegex(row, r"^\[( ok |FAIL)\] " + name + r": (granted|missing) \(checked in "
                             r"the running agent, pid " + str(pid) + r"\)")
        self.assertRegex(lines[3], r"^\[info\] unlock password: (set|not set)$")
        self.assertRegex(lines[4], r"^\[( ok |FAIL)\] tailnet address: ")
        agent = [l for l in lines if l.startswith("[ ok ] agent: ")]
        self.assertEqual(len(agent), 1, out)
        self.assertEqual(json.loads(agent[0][len("[ ok ] agent: "):])["pid"], pid)
        self.assertIn(f"[ ok ] state dir: {data_dir(self.home)} mode 700", lines)
        self.assertIn(lines[-1], ("All checks passed.", "Some checks failed."))
        self.assertEqual(code, 0 if lines[-1] == "All checks passed." else 1)
        self.assertEqual(code == 1, any(l.startswith("[FAIL]") for l in lines))
        self.assertFalse(any(" address 127." in l or " address ::1 " in l for l in lines))


class WithoutAgent(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-e2e-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def cli(self, *args):
        return run_cli(list(args), self.home)

    def test_devices_edit_the_file(self):
        code, out, err = self.cli("devices", "list")
        self.assertEqual((code, out, err), (0, "[]\n", ""))
        self.assertEqual(os.stat(data_dir(self.home)).st_mode & 0o777, 0o700)

        seed_devices(self.home)
        code, out, err = self.cli("devices", "perm", PHONE, "-control", "+unlock")
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(json.loads(out)["perms"], ["view", "unlock"])
        code, out, err = self.cli("devices", "revoke", PHONE)
        self.assertEqual((code, out, err), (0, '{\n  "revoked": "%s"\n}\n' % PHONE, ""))
        code, out, err = self.cli("devices", "revoke", PHONE)
        self.assertEqual((code, out, err), (1, "", f"error: no device {PHONE}\n"))
        code, out, err = self.cli("devices", "perm", "nobody", "view")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("device nobody", err)
        code, out, err = self.cli("devices", "list")
        self.assertEqual([d["id"] for d in json.loads(out)], [TABLET])
        kinds = [e["ev"] for e in audit_events(self.home)]
        self.assertEqual(kinds, ["perm_change", "revoke"])

    def test_other_commands_need_the_agent(self):
        code, out, err = self.cli("pending")
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^error: .*agent not reachable at .*control\.sock.*; is "
                              r"`quillmar-host run` active\?\n$")

    def test_unknown_permission_fails_before_anything(self):
        code, out, err = self.cli("devices", "perm", PHONE, "fly")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("unknown permission `fly`", err)
        self.assertFalse(os.path.exists(data_dir(self.home)))

    def test_doctor_without_agent(self):
        code, out, err = self.cli("doctor")
        lines = out.splitlines()
        pid_free = r"\(pid \d+\)$"
        for row, name in zip(lines[:3], ["Screen Recording", "Accessibility", "Post events"]):
            self.assertRegex(row, r"^\[info\] " + name + r": (granted|missing) for this CLI process "
                             + pid_free)
        self.assertTrue(lines[3].startswith("[info] Note: the agent is not running"))
        self.assertEqual(lines[4], "[info] unlock password: not set")
        agent = [l for l in lines if " agent: not running; port 47610 " in l]
        self.assertEqual(len(agent), 1, out)
        self.assertIn(f"[ ok ] state dir: {data_dir(self.home)} (not created yet)", lines)
        self.assertEqual(code, 1 if any(l.startswith("[FAIL]") for l in lines) else 0)

        os.makedirs(data_dir(self.home), mode=0o755)
        os.chmod(data_dir(self.home), 0o755)
        code, out, _ = self.cli("doctor")
        self.assertIn(f"[FAIL] state dir: {data_dir(self.home)} mode 755", out.splitlines())
        self.assertEqual(out.splitlines()[-1], "Some checks failed.")
        self.assertEqual(code, 1)

    def test_silent_agent_is_not_bypassed(self):
        """A socket that accepts and never answers is an agent that may still act: no fallback."""
        seed_devices(self.home)
        path = os.path.join(data_dir(self.home), "control.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(8)
        held = []
        stop = threading.Event()

        def accept():
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(server.accept()[0])
                except OSError:
                    pass

        t = threading.Thread(target=accept, daemon=True)
        t.start()
        before = read(os.path.join(data_dir(self.home), "devices.json"))
        try:
            code, out, err = self.cli("devices", "revoke", PHONE)
        finally:
            stop.set()
            t.join(5)
            for c in held:
                c.close()
            server.close()
        self.assertEqual((code, out), (1, ""))
        self.assertIn("agent did not answer", err)
        self.assertEqual(read(os.path.join(data_dir(self.home), "devices.json")), before)
        self.assertEqual(audit_events(self.home), [])


class Terminal:
    """A pseudo-terminal that is the controlling terminal of one command, as a person's shell
    window would be."""

    def __init__(self, args, home):
        self.master, self.slave = os.openpty()
        env = dict(os.environ, HOME=home)
        self.proc = subprocess.Popen(
            [HOST_BINARY] + args, stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.seen = b""

    def modes(self):
        return termios.tcgetattr(self.slave)

    def echo(self):
        return bool(self.modes()[3] & termios.ECHO)

    def read_until(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"{text!r} not seen in {self.seen!r}")
            self.seen += os.read(self.master, 4096)
        return self.seen

    def type(self, keys):
        for key in keys:  # one key at a time, as typed
            os.write(self.master, key.encode())

    def finish(self):
        return self.proc.wait(20)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        os.close(self.master)
        os.close(self.slave)


class TerminalPassword(unittest.TestCase):
    PROMPT = b"Mac login password (stored in the Keychain): "

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-e2e-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def stored(self):
        path = os.path.join(self.home, ".local", "share", "quillmar-keychain")
        if not os.path.exists(path):
            return None
        found = [data for service, account, data, _ in keychain_items(path)
                 if (service, account) == (b"com.tovenk.quillmar.unlock", b"unlock")]
        return found[0] if found else None

    def test_typed_at_the_terminal(self):
        spaced = "  pä ss wörd ".encode()
        cases = [
            # (keys typed after the prompt, exit status, text after the prompt, stored password)
            ("\r", 1, b"\r\nerror: invalid: empty password\r\n", None),
            # Interrupted half-way: the signal ends it, and the terminal echoes again.
            ("half\x03", -signal.SIGINT, b"", None),
            ("  pä ss wörd \r", 0, b"\r\nUnlock password stored in the Keychain.\r\n", spaced),
            ("second\r", 0, b"\r\nUnlock password stored in the Keychain.\r\n", b"second"),
            ("\x03", -signal.SIGINT, b"", b"second"),
        ]
        for keys, status, after, stored in cases:
            with self.subTest(keys=keys):
                term = Terminal(["unlock-password", "set"], self.home)
                try:
                    before = term.modes()
                    self.assertTrue(term.echo())
                    term.read_until(self.PROMPT)
                    self.assertTrue(wait_until(lambda: not term.echo()), "echo still on")
                    self.assertTrue(term.modes()[3] & termios.ICANON)
                    term.type(keys)
                    self.assertEqual(term.finish(), status, term.seen)
                    # The terminal hands output on a moment after it was written.
                    term.read_until(self.PROMPT + after)
                    self.assertEqual(term.seen, self.PROMPT + after)
                    self.assertEqual(term.modes(), before)
                    self.assertEqual(self.stored(), stored)
                finally:
                    term.close()


class Quit(unittest.TestCase):
    def test_quit_stops_the_agent(self):
        with Host(RUN) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            code, out, err = run_cli(["quit"], host.home)
            self.assertEqual((code, err), (0, ""))
            self.assertIn(out, ("", "{}\n"))
            self.assertEqual(host.wait_exit(), 0, host.stderr())


if __name__ == "__main__":
    unittest.main()
