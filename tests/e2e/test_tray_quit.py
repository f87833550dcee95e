"""Quitting the host while a phone's pairing request is on screen: from the menu, with the `quit`
command and with SIGTERM. Every time the phone must be told "pair_denied", and the audit log must
hold the request's outcome, the denial "quit"; the quit must not race the host's own end.

Each way of quitting is tried QUILLMAR_QUIT_REPEAT times (2 unless set), each with a fresh host;
the test prints how many rounds of all ended as they must.
"""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import HAS_PERSON_DRIVER, NO_PERSON_DRIVER, Host, run_cli
from test_tray import RUN, Driver, read_qr, start_client

REPEAT = int(os.environ.get("QUILLMAR_QUIT_REPEAT", "2"))
WAYS = ("menu", "quit", "SIGTERM")


@unittest.skipUnless(HAS_PERSON_DRIVER, NO_PERSON_DRIVER)
@unittest.skipUnless(os.path.exists("/usr/bin/zbarimg"), "zbarimg reads the QR image")
class QuitWithARequestOnScreen(unittest.TestCase):
    def round(self, way):
        """One host, one phone asking, one quit: what went wrong (empty when nothing did)."""
        workdir = tempfile.mkdtemp(prefix="qm-quit-")
        sock = os.path.join(workdir, "person.sock")
        host = Host(RUN + ["--no-notify"], env={"QUILLMAR_PERSON_DRIVER": sock})
        person = client = None
        try:
            if host.wait_ready() is None:
                return [f"no ready line: {host.stderr()}"]
            person = Driver(sock)
            uri = read_qr(person.wait_window("Pair a Device"), workdir)
            client = start_client(uri, "--expect-denied")
            person.wait_window("PAIRING REQUEST")
            asked = time.monotonic()
            if way == "menu":
                person.must(op="menu", path=["Quit Quillmar"])
            elif way == "quit":
                status, _, err = run_cli(["quit"], host.home)
                if status != 0:
                    return [f"quit answered {status}: {err}"]
            else:
                host.proc.send_signal(signal.SIGTERM)
            code = host.wait_exit()
            took = time.monotonic() - asked
            problems = []
            if code != 0:
                problems.append(f"the host ended with {code}")
            out, err = client.communicate(timeout=30)
            if client.returncode != 0:
                problems.append(f"the phone failed: {err.decode().strip()[-300:]}")
            else:
                denied = json.loads(out).get("denied")
                if denied != {"t": "error", "code": "pair_denied"}:
                    problems.append(f"the phone saw {denied}")
            events = host.audit_events()
            requests = [e for e in events if e["ev"] == "pair_request"]
            outcomes = [e for e in events if e["ev"] in ("pair_denied", "pair_approved")]
            if len(requests) != 1 or [e.get("via") for e in outcomes] != ["quit"]:
                problems.append(f"audit: {len(requests)} requests, outcomes {outcomes}")
            print(f"{way}: exit {code} after {took * 1000:.0f} ms", flush=True)
            return problems
        finally:
            if client is not None and client.poll() is None:
                client.kill()
                client.wait(10)
            if person is not None:
                person.close()
            host.close()
            shutil.rmtree(workdir, True)

    def test_the_phone_is_denied_and_the_outcome_recorded(self):
        failed = []
        rounds = 0
        for _ in range(REPEAT):
            for way in WAYS:
                rounds += 1
                problems = self.round(way)
                if problems:
                    failed.append((way, problems))
        print(f"\nquit with a request on screen: {rounds - len(failed)} of {rounds} rounds "
              "gave the phone pair_denied and the audit log its outcome", flush=True)
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
