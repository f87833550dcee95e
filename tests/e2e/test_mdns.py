"""The running host on a LAN, found over mDNS by python3-zeroconf the way a phone finds it.

The LAN exists only inside a network namespace that the test makes (unshare -rn, a veth pair):
OnALan starts the classes marked as running inside, each in a namespace of its own, and they skip
anywhere else. Nothing leaves the namespaces.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (SUPPORT_DIR, Host, data_dir_of, https_get, lan_namespace_refusal, run_cli,
                     start_in_lan_namespace, wait_until)

INSIDE = "QUILLMAR_E2E_LAN"
INSIDE_ONLY = "runs inside the network namespace that OnALan makes"
LAN_ADDR = "192.168.77.1"
LAN_ADDRS = ["192.168.77.1", "192.168.77.2", "fe80::1", "fe80::2"]
SERVICE_TYPE = "_quillmar._tcp.local."
# Records live for minutes: a removal this soon after the stop can only come from a goodbye.
GOODBYE_WITHIN = 5.0


def run_args(name, *extra):
    return ["run", "--no-tray", "--synthetic", "--port", "0", "--name", name] + list(extra)


def service(instance):
    return f"{instance}.{SERVICE_TYPE}"


def log_line(host, message):
    """The host's first log line carrying `message`, or None."""
    return next((l.strip() for l in host.stderr().splitlines() if message in l), None)


def log_field(line, key):
    """A field of a log line: key=value, or key="value" when the value has blanks or quotes."""
    found = re.search(rf' {key}=("(?:[^"\\]|\\.)*"|\S*)', line)
    if not found:
        return None
    value = found.group(1)
    return json.loads(value) if value.startswith('"') else value


class Browser:
    """python3-zeroconf browsing for the service (tests/support/mdns_browse.py), optionally holding
    a service of its own first; keeps every event with the instant it arrived."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT_DIR, "mdns_browse.py"), *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.events = []
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            event = json.loads(raw)
            event["at"] = time.monotonic()
            print("zeroconf:", raw.decode().strip(), flush=True)
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _find(self, ev, name, after):
        return next((e for e in self.events if e["ev"] == ev and e["at"] > after
                     and (name is None or e.get("name") == name)), None)

    def wait(self, ev, name=None, timeout=15.0, after=0.0):
        """The first event of kind `ev` (for the service `name`) that arrived after the monotonic
        instant `after`, waited for; None at the limit."""
        with self.cond:
            self.cond.wait_for(lambda: self._find(ev, name, after) or self.closed, timeout)
            return self._find(ev, name, after)

    def names(self):
        with self.cond:
            return {e.get("name") for e in self.events}

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.reader.join(5)
        self.proc.stdout.close()


@unittest.skipUnless(os.environ.get(INSIDE), INSIDE_ONLY)
class Advertised(unittest.TestCase):
    """Four hosts started together on one LAN, each showing one rule, and one browser that also
    holds the instance name "busy-mac" before any host starts."""

    @classmethod
    def setUpClass(cls):
        # Cleanups, unlike tearDownClass, also run when the set-up fails half-way.
        cls.browser = Browser("--register", "busy-mac")
        cls.addClassCleanup(cls.browser.close)
        if not cls.browser.wait("registered") or not cls.browser.wait("browsing"):
            raise RuntimeError("the zeroconf browser did not start")
        # Tailnet-only switched on by the user earlier, so it can be switched off at run time.
        tailnet_home = tempfile.mkdtemp(prefix="qm-e2e-")
        cls.addClassCleanup(shutil.rmtree, tailnet_home, ignore_errors=True)
        os.makedirs(data_dir_of(tailnet_home), mode=0o700)
        with open(os.path.join(data_dir_of(tailnet_home), "settings.json"), "w") as f:
            f.write('{"tailnetOnly": true}\n')
        cls.hosts = {
            "plain": Host(run_args("Jane's Mac mini")),
            "tailnet": Host(run_args("Tailnet Mac"), home=tailnet_home),
            "loopback": Host(run_args("Loopback Mac", "--listen", "127.0.0.1")),
            "busy": Host(run_args("Busy Mac")),
        }
        cls.addClassCleanup(cls.stop_hosts)
        cls.ready = {}
        for key, host in cls.hosts.items():
            ready = host.wait_ready()
            if ready is None:
                raise RuntimeError(f"{key} host did not start:\n{host.stderr()}")
            cls.ready[key] = ready
        if not cls.ready["tailnet"]["tailnetOnly"]:
            raise RuntimeError("the tailnet-only host started with tailnet-only off")

    @classmethod
    def stop_hosts(cls):
        for host in cls.hosts.values():  # all at once: each stop takes its own time
            if host.proc.poll() is None:
                host.proc.send_signal(signal.SIGTERM)
        for host in cls.hosts.values():
            host.stop()
            host.close()

    def wait_for_the_hosts_started_with_it(self):
        """Once the hosts that advertise from the start are resolved, a host started with them
        would have been resolved too had it advertised."""
        self.assertIsNotNone(self.browser.wait("added", service("jane-s-mac-mini")))
        self.assertIsNotNone(self.browser.wait("added", service("busy-mac #2")))

    def test_resolved_with_its_txt_keys_and_port(self):
        added = self.browser.wait("added", service("jane-s-mac-mini"))
        self.assertIsNotNone(added, self.hosts["plain"].stderr())
        self.assertEqual(added["server"], "jane-s-mac-mini.local.")
        self.assertEqual(added["port"], self.ready["plain"]["port"])
        self.assertEqual(added["txt"], [["v", "1"], ["id", self.ready["plain"]["hostId"]],
                                        ["n", "Jane's Mac mini"]])
        # LAN addresses of the namespace only, never loopback. A resolution may end before the
        # last address records arrive, so the whole list is checked from the host's own log (see
        # the tailnet-only test).
        self.assertTrue(added["addrs"], added)
        self.assertLessEqual(set(added["addrs"]), set(LAN_ADDRS))

    def test_withdrawn_with_a_goodbye_on_sigterm(self):
        name = service("jane-s-mac-mini")
        self.assertIsNotNone(self.browser.wait("added", name))
        host = self.hosts["plain"]
        stopped = time.monotonic()
        host.proc.send_signal(signal.SIGTERM)
        removed = self.browser.wait("removed", name, timeout=GOODBYE_WITHIN, after=stopped)
        self.assertIsNotNone(removed, "no goodbye: the service was not removed at once")
        # Nothing withdrew it before the stop: its addresses never changed.
        self.assertIsNone(log_line(host, "LAN addresses changed"))
        print(f"removal seen {1000 * (removed['at'] - stopped):.0f} ms after SIGTERM")
        self.assertEqual(host.wait_exit(), 0, host.stderr())
        self.assertIn("quillmar-host stopped", host.stderr())

    def test_listening_on_loopback_is_never_advertised(self):
        self.wait_for_the_hosts_started_with_it()
        self.assertNotIn(service("loopback-mac"), self.browser.names())
        self.assertIsNone(log_line(self.hosts["loopback"], "mDNS service established"))

    def test_tailnet_only_hides_it_until_switched_off(self):
        host = self.hosts["tailnet"]
        self.wait_for_the_hosts_started_with_it()
        self.assertNotIn(service("tailnet-mac"), self.browser.names())
        self.assertIsNone(log_line(host, "mDNS service established"))

        status, out, err = run_cli(["tailnet-only", "off"], host.home)
        self.assertEqual(status, 0, out + err)
        # The next refresh cycle, at most 10 s away, registers the service.
        added = self.browser.wait("added", service("tailnet-mac"), timeout=20.0)
        self.assertIsNotNone(added, host.stderr())
        self.assertEqual(added["port"], self.ready["tailnet"]["port"])
        line = log_line(host, "LAN addresses changed; re-announcing over mDNS")
        self.assertIsNotNone(line, host.stderr())
        self.assertEqual(log_field(line, "wanted"), "[" + ", ".join(LAN_ADDRS) + "]")
        print(line)
        # A whole refresh cycle later, the loopback host has still not appeared.
        self.assertNotIn(service("loopback-mac"), self.browser.names())

    def test_a_taken_instance_name_is_renamed(self):
        host = self.hosts["busy"]
        added = self.browser.wait("added", service("busy-mac #2"))
        self.assertIsNotNone(added, host.stderr())
        self.assertEqual(added["port"], self.ready["busy"]["port"])
        self.assertEqual(added["txt"][2], ["n", "Busy Mac"])
        # The other responder keeps its name and its own service.
        other = self.browser.wait("added", service("busy-mac"))
        self.assertIsNotNone(other)
        self.assertEqual(other["port"], 9)
        line = log_line(host, "mDNS service name in use; renamed")
        self.assertIsNotNone(line, host.stderr())
        self.assertEqual(log_field(line, "from"), service("busy-mac"))
        self.assertEqual(log_field(line, "to"), service("busy-mac #2"))
        print(line)


@unittest.skipUnless(os.environ.get(INSIDE), INSIDE_ONLY)
class PortTaken(unittest.TestCase):
    """Another mDNS stack that holds UDP port 5353 for itself: the host says so and runs on."""

    def test_host_keeps_running_without_an_advertisement(self):
        held = []
        for family, addr in ((socket.AF_INET, ("0.0.0.0", 5353)), (socket.AF_INET6, ("::", 5353))):
            s = socket.socket(family, socket.SOCK_DGRAM)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(addr)  # no address sharing: nobody else may bind it
            held.append(s)
        try:
            with Host(run_args("Jane's Mac mini")) as host:
                ready = host.wait_ready()
                self.assertIsNotNone(ready, host.stderr())
                self.assertTrue(wait_until(
                    lambda: log_line(host, "mDNS advertisement failed") is not None),
                    host.stderr())
                line = log_line(host, "mDNS advertisement failed")
                self.assertTrue(log_field(line, "error").startswith("mdns: "), line)
                print("\n".join(l for l in host.stderr().splitlines() if "mDNS" in l))
                # Still serving on the LAN, and it stops cleanly.
                self.assertEqual(https_get(ready["port"], "/health", host=LAN_ADDR)[0], 200)
                self.assertEqual(host.stop(), 0, host.stderr())
        finally:
            for s in held:
                s.close()


class OnALan(unittest.TestCase):
    def test_inside_network_namespaces(self):
        refusal = lan_namespace_refusal()
        if refusal:
            self.skipTest(refusal)
        if subprocess.run(["/usr/bin/python3", "-c", "import zeroconf"],
                          capture_output=True).returncode != 0:
            self.skipTest("python3-zeroconf is not installed")
        # Each class in a namespace of its own, both at once.
        runs = {
            name: start_in_lan_namespace(
                ["/usr/bin/python3", "-m", "unittest", "-v", f"test_mdns.{name}"],
                env={INSIDE: "1"})
            for name in ("Advertised", "PortTaken")
        }
        for name, proc in runs.items():
            try:
                out, _ = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            text = out.decode("utf-8", "replace")
            print(f"--- {name}, inside its namespace (status {proc.returncode})\n{text}", flush=True)
            with self.subTest(name):
                self.assertEqual(proc.returncode, 0)
                self.assertRegex(text, r"\nOK\n")  # everything ran, nothing skipped


if __name__ == "__main__":
    unittest.main()
