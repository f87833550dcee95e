"""The real quillmar-host started, probed over TLS and stopped, as a person would run it."""
import json
import os
import re
import signal
import tempfile
import shutil
import unittest

from harness import (Host, IdleConnection, binary_for_user, host_with_paired_phone, https_get,
                     keychain_items, run_cli, stalled_phone, tls_context, wait_until)

RUN = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", "0"]


class HeadlessHost(unittest.TestCase):
    def test_ready_line_health_and_clean_stop(self):
        with Host(RUN) as host:
            ready = host.wait_ready()
            self.assertIsNotNone(ready, host.stderr())
            port = ready["port"]
            self.assertGreater(port, 0)
            # Byte for byte: the five keys in this order, compact, then one line feed.
            self.assertRegex(
                host.ready_line,
                r'^QUILLMAR_READY \{"backend":"macos","hostId":"[A-Za-z0-9_-]{16}",'
                r'"listen":"127\.0\.0\.1","port":' + str(port) + r',"tailnetOnly":false\}\n$',
            )
            self.assertTrue(wait_until(lambda: "quillmar-host listening" in host.stderr()))

            status, _, body = https_get(port, "/health")
            self.assertEqual((status, body), (200, b"ok"))

            self.assertEqual(first_websocket_message(port)["t"], "hello")

            sock = os.path.join(host.data_dir(), "control.sock")
            self.assertTrue(os.path.exists(sock))

            self.assertEqual(host.stop(signal.SIGTERM), 0, host.stderr())
            self.assertFalse(os.path.exists(sock))
            kinds = [e["ev"] for e in host.audit_events()]
            self.assertEqual(kinds[0], "agent_start")
            self.assertEqual(kinds[-1], "agent_stop")
            self.assertIn("quillmar-host stopped", host.stderr())

    def test_sigint_stops_it_too(self):
        with Host(RUN) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            self.assertEqual(host.stop(signal.SIGINT), 0, host.stderr())

    def test_second_agent_on_the_same_home_is_refused(self):
        with Host(RUN) as first:
            self.assertIsNotNone(first.wait_ready(), first.stderr())
            with Host(RUN, home=first.home) as second:
                self.assertEqual(second.wait_exit(), 1, second.stderr())
                self.assertIsNone(second.ready_line)
                self.assertIn("error: ", second.stderr())
                self.assertIn("already running", second.stderr())
            # The first one is untouched.
            self.assertEqual(https_get(first.port, "/health")[0], 200)

    def test_port_in_use_is_refused_before_the_ready_line(self):
        with Host(RUN) as first:
            port = first.port
            other_home = tempfile.mkdtemp(prefix="qm-e2e-")
            try:
                args = ["run", "--no-tray", "--synthetic", "--listen", "127.0.0.1", "--port", str(port)]
                with Host(args, home=other_home) as second:
                    self.assertEqual(second.wait_exit(), 1)
                    self.assertIsNone(second.ready_line)
                    self.assertIn(
                        f"error: port {port} is already in use (is another quillmar-host running?)",
                        second.stderr(),
                    )
            finally:
                shutil.rmtree(other_home, ignore_errors=True)

    def test_a_corrupt_tls_key_fails_the_start_with_nothing_printed(self):
        with Host(RUN) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            self.assertEqual(host.stop(), 0)
            home = host.home
            keychain = os.path.join(home, ".local", "share", "quillmar-keychain")
            self.assertTrue(os.path.exists(keychain))
            corrupt_item(keychain, b"tls-key")
            with Host(RUN, home=home) as again:
                self.assertEqual(again.wait_exit(), 1, again.stderr())
                self.assertIsNone(again.ready_line)
                self.assertRegex(again.stderr(), r"error: ")

    @unittest.skipUnless(os.geteuid() == 0, "a per-user thread limit binds only a user of its own")
    def test_a_runtime_that_cannot_make_its_threads_is_an_io_error(self):
        # The host runs as a user id no other process has, allowed `tasks` tasks in all (the
        # process itself is one), so the kernel refuses its threads for real: with 1 every worker
        # of the runtime is refused, with 2 one worker is made before the next is refused.
        uid = 0x5B000000 + os.getpid()
        home = tempfile.mkdtemp(prefix="qm-e2e-")
        os.chown(home, uid, uid)
        try:
            binary, unreachable = binary_for_user(home)
            if unreachable:
                self.skipTest(unreachable)

            def limited_to(tasks):
                import resource

                resource.setrlimit(resource.RLIMIT_NPROC, (tasks, tasks))
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)

            for tasks in (1, 2):
                with self.subTest(tasks=tasks):
                    # The leak check at exit needs a thread of its own, which the limit refuses.
                    status, out, err = run_cli(RUN, home, env={"ASAN_OPTIONS": "detect_leaks=0"},
                                               preexec_fn=lambda: limited_to(tasks), binary=binary)
                    self.assertEqual(status, 1, err)
                    self.assertNotIn("QUILLMAR_READY", out)
                    self.assertTrue(err.endswith("error: io: Resource temporarily unavailable (os error 11)\n"), err)
                    self.assertNotIn("terminate called", err)
            # The state (identity, keychain) was made before the runtime; the start failed after it.
            self.assertTrue(os.path.exists(os.path.join(home, ".local", "share", "quillmar-keychain")))
            # A subcommand's own runtime is refused the same way.
            status, out, err = run_cli(["status"], home, env={"ASAN_OPTIONS": "detect_leaks=0"},
                                       preexec_fn=lambda: limited_to(1), binary=binary)
            self.assertEqual((status, out), (1, ""), err)
            self.assertTrue(err.endswith("error: io: Resource temporarily unavailable (os error 11)\n"), err)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_home_unset(self):
        home = tempfile.mkdtemp(prefix="qm-e2e-")
        try:
            status, out, err = run_cli(RUN, home, env={"HOME": None})
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertTrue(err.endswith("error: invalid: HOME is not set\n"), err)
        finally:
            shutil.rmtree(home, ignore_errors=True)


class QuitWithAPhoneThatStoppedReading(unittest.TestCase):
    """A signed-in phone whose app was suspended, its link full and unread, when the host is
    stopped: the session's end must still be on record, before "agent_stop", and the host must
    end cleanly (with nothing left behind for the leak checker of a sanitised build)."""

    def test_the_session_end_is_recorded_and_the_host_ends_cleanly(self):
        device = "44444444-4444-4444-8444-444444444444"
        with host_with_paired_phone(RUN, device) as (host, pair_uri, key):
            conn, session = stalled_phone(pair_uri, key, device)
            try:
                self.assertEqual(host.stop(signal.SIGTERM), 0, host.stderr())
            finally:
                conn.close()
            events = host.audit_events()
            ends = [e for e in events if e["ev"] == "session_end"]
            self.assertEqual([(e["session"], e["reason"]) for e in ends],
                             [(session, "host_quit")], events)
            self.assertEqual(events[-1]["ev"], "agent_stop")
            self.assertNotIn("Sanitizer", host.stderr())


class QuitWithConnectionsWaitingOnTheirClients(unittest.TestCase):
    """A TLS handshake begun, TLS up with no request, a kept-alive connection and a link that
    never signed in, when the host is stopped: each is closed then, the link with a close frame,
    nothing is held against the peer, and "agent_stop" is the last record."""

    def test_each_is_closed_at_the_stop(self):
        with Host(RUN) as host:
            port = host.wait_ready()["port"]
            conns = [IdleConnection(port, kind) for kind in IdleConnection.KINDS]
            try:
                self.assertEqual(host.stop(signal.SIGTERM), 0, host.stderr())
                for c in conns:
                    self.assertTrue(c.ended.wait(10), c.kind)
                self.assertTrue(conns[-1].close_frame)
            finally:
                for c in conns:
                    c.close()
            kinds = [e["ev"] for e in host.audit_events()]
            self.assertEqual(kinds, ["agent_start", "agent_stop"])


def refused_handshake(port):
    """Sends plain text where TLS is expected and waits until the host has closed the connection,
    which it does after logging the failed handshake."""
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        while sock.recv(4096):
            pass


def first_websocket_message(port):
    """The first message the host sends on a fresh WebSocket, as a phone would see it."""
    import asyncio
    import websockets

    async def first():
        async with websockets.connect(f"wss://127.0.0.1:{port}/v1/ws", ssl=tls_context(),
                                      open_timeout=10) as ws:
            return json.loads(await asyncio.wait_for(ws.recv(), 10))

    return asyncio.run(first())


def corrupt_item(path, account):
    """Overwrites the data of the keychain item `account` with bytes of the same length."""
    for _, name, data, at in keychain_items(path):
        if name == account:
            with open(path, "r+b") as f:
                f.seek(at)
                f.write(b"\x30" + b"\xff" * (len(data) - 1))
            return
    raise AssertionError(f"no keychain item {account!r}")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-e2e-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_exit_statuses_and_streams(self):
        cases = [
            # (arguments, status, text on stdout, text on stderr)
            (["--bogus"], 2, None, "--bogus"),
            (["--help"], 0, "Quillmar host agent for macOS", None),
            (["--version"], 0, "quillmar-host 0.1.0", None),
            (["-V"], 0, "quillmar-host 0.1.0", None),
            (["run", "--port", "65536"], 2, None, "65536"),
            (["run", "--port", "0x2710"], 2, None, "0x2710 is not a port"),
            (["run", "--port", " 10010"], 2, None, "is not a port"),
            (["run", "--synthetic=false"], 2, None, "--synthetic is a switch and takes no value"),
            (["kick"], 2, None, "Usage: quillmar-host kick [OPTIONS] <ID>\n"),
            (["--port", "1234"], 2, None, "--port"),
            (["run", "--listen", "localhost"], 2, None, "localhost"),
            (["tailnet-only", "ON"], 2, None, "ON"),
            (["tailnet-only"], 2, None, "mode"),
            (["devices"], 2, None, "revoke"),
            (["unlock-password"], 2, None, "status"),
            (["devices", "perm", "abc"], 2, None, "changes"),
            (["approve"], 2, None, "sas"),
            (["nonsense"], 2, None, "nonsense"),
            (["run", "--help"], 0, "--no-tray", None),
        ]
        for args, status, out_text, err_text in cases:
            with self.subTest(args=args):
                code, out, err = run_cli(args, self.home)
                self.assertEqual(code, status, (out, err))
                if out_text is not None:
                    self.assertIn(out_text, out)
                    self.assertEqual(err, "")
                if err_text is not None:
                    self.assertIn(err_text, err)
                    self.assertEqual(out, "")

    def test_help_lists_the_subcommands_in_order(self):
        code, out, _ = run_cli(["--help"], self.home)
        self.assertEqual(code, 0)
        names = ["run", "pair", "approve", "deny", "pending", "devices", "sessions", "kick",
                 "kill-all", "resume", "tailnet-only", "unlock-password", "doctor", "status",
                 "stats", "quit"]
        positions = [re.search(r"^\s+" + re.escape(n) + r"\b", out, re.M) for n in names]
        self.assertTrue(all(positions), out)
        self.assertEqual([p.start() for p in positions], sorted(p.start() for p in positions))
        code, out, _ = run_cli(["run", "--help"], self.home)
        self.assertIn("47610", out)
        self.assertIn("::", out)

    def test_a_bad_log_directive_keeps_info_only(self):
        env = {"QUILLMAR_LOG": "quillmar_host=debug,this is not a directive"}
        with Host(RUN, env=env) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            # A connection that is not TLS makes the listener log a DEBUG line, which the good
            # part of the value would let through if it were kept.
            refused_handshake(host.port)
            self.assertEqual(host.stop(), 0)
            err = host.stderr()
            self.assertIn("INFO", err)
            self.assertNotIn("DEBUG", err)
            self.assertNotIn("TLS handshake failed", err)
        with Host(RUN, env={"QUILLMAR_LOG": "debug"}) as host:
            self.assertIsNotNone(host.wait_ready(), host.stderr())
            self.assertEqual(host.stop(), 0)
            self.assertIn("DEBUG", host.stderr())

    def test_log_filter_levels_and_target_prefixes(self):
        cases = [
            # (QUILLMAR_LOG, INFO lines shown, the listener's DEBUG line shown)
            ("quillmar_host=debug", True, True),
            ("quillmar=debug", True, True),  # a target covers every target that begins with it
            ("quillmar_host::serv=debug", True, True),
            ("quillmar=debug,quillmar_host::server=info", True, False),  # the longest match wins
            ("quillmar=debug,this is not a directive", True, False),  # one bad directive: "info"
            ("off", False, False),
            ("off,quillmar_host::server=debug", False, True),
            ("quillmar_host=off,quillmar_host::server=debug", False, True),
        ]
        for value, info, debug in cases:
            with self.subTest(QUILLMAR_LOG=value), Host(RUN, env={"QUILLMAR_LOG": value}) as host:
                self.assertIsNotNone(host.wait_ready(), host.stderr())
                refused_handshake(host.port)
                self.assertEqual(host.stop(), 0)
                levels = re.findall(r"^\S+Z\s+(ERROR|WARN|INFO|DEBUG|TRACE) ", host.stderr(), re.M)
                self.assertEqual("INFO" in levels, info, host.stderr())
                self.assertEqual("TLS handshake failed" in host.stderr(), debug, host.stderr())
                if value.lower() == "off":
                    self.assertEqual(levels, [], host.stderr())


if __name__ == "__main__":
    unittest.main()
