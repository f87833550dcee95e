"""The agent killed outright at random moments while the command line changes what is kept on
disk: afterwards every private file loads and holds what it held either before or after the
change in flight, and the agent starts again cleanly."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import HOST_BINARY, Host, data_dir_of, keychain_items, write_devices

RUN = ["run", "--no-tray", "--synthetic", "--no-mdns", "--listen", "127.0.0.1", "--port", "0"]
QUIET = {"QUILLMAR_LOG": "warn"}
ROUNDS = 200
# Homes killed side by side, each with its own agent, so the rounds share the machine's cores.
WORKERS = 2
PERMS = ["view", "control", "clipboard", "power", "unlock"]  # the order the file keeps
UNLOCK_ITEM = (b"com.tovenk.quillmar.unlock", b"unlock")
# A share of the rounds kill the agent while it starts rather than while a command runs.
START_KILLS = 0.1


class Disk:
    """What the private files may hold: the devices, tailnet-only and the unlock password."""

    def __init__(self, devices, tailnet, unlock):
        self.devices = devices
        self.tailnet = tailnet
        self.unlock = unlock

    def with_(self, **changes):
        values = dict(devices=self.devices, tailnet=self.tailnet, unlock=self.unlock)
        values.update(changes)
        return Disk(**values)

    def __eq__(self, other):
        return (self.devices, self.tailnet, self.unlock) == (other.devices, other.tailnet,
                                                              other.unlock)

    def __repr__(self):
        ids = [(d["id"][:8], d["perms"]) for d in self.devices]
        return f"Disk(devices={ids}, tailnet={self.tailnet}, unlock={self.unlock!r})"


def fresh_devices(rng, count=6):
    return [{"id": f"{rng.getrandbits(32):08x}-0000-4000-8000-{n:012x}", "name": f"Phone {n}",
             "os": "ios", "publicKey": f"{n:043d}", "perms": ["view", "control"],
             "pairedAt": 1700000000 + n} for n in range(count)]


def next_command(rng, disk):
    """(command line, standard input, the disk once it is done)."""
    kind = rng.choice(["perm", "revoke", "tailnet", "unlock"])
    if kind == "revoke":
        gone = rng.choice(disk.devices)
        return (["devices", "revoke", gone["id"]], None,
                disk.with_(devices=[d for d in disk.devices if d is not gone]))
    if kind == "tailnet":
        on = not disk.tailnet
        return ["tailnet-only", "on" if on else "off"], None, disk.with_(tailnet=on)
    if kind == "unlock":
        password = f"pass {rng.getrandbits(64):016x}".encode()
        return ["unlock-password", "set"], password + b"\n", disk.with_(unlock=password)
    device = rng.choice(disk.devices)
    picked = rng.sample(PERMS, rng.randint(1, 3))
    cut = rng.randint(0, len(picked))
    add, remove = picked[:cut], picked[cut:]
    perms = [p for p in PERMS if (p in device["perms"] or p in add) and p not in remove]
    changed = dict(device, perms=perms)
    args = ["devices", "perm", device["id"]] + ["+" + p for p in add] + ["-" + p for p in remove]
    return args, None, disk.with_(devices=[changed if d is device else d
                                           for d in disk.devices])


class Worker:
    """One HOME whose agent is started and killed round after round."""

    def __init__(self, test, seed):
        self.test = test
        self.rng = random.Random(seed)
        self.seed = seed
        self.home = tempfile.mkdtemp(prefix="qm-e2e-")
        self.env = dict(os.environ, HOME=self.home)
        # What a kill cuts short is the subject of the rounds; leaks and overflows of globals are
        # checked by the other tests, which run the same commands. In a sanitised build the
        # registration of the globals at start and the leak scan at exit are most of what a
        # process costs, and each round starts two.
        lean = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                      "detect_leaks=0:report_globals=0"]))
        self.cut_env = dict(self.env, ASAN_OPTIONS=lean)
        self.cut_agent_env = dict(QUIET, ASAN_OPTIONS=lean)
        self.keychain = os.path.join(self.home, ".local", "share", "quillmar-keychain")
        self.in_flight = 0
        self.passwords = []
        self.failure = None

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def read_disk(self):
        """The private files as they load now; fails when one does not."""
        t = self.test
        directory = data_dir_of(self.home)
        with open(os.path.join(directory, "devices.json"), encoding="utf-8") as f:
            stored = json.load(f)
        t.assertEqual(stored["version"], 1)
        devices = []
        for d in stored["devices"]:
            t.assertIsNone(d.pop("lastSeen", None))
            devices.append(d)
        tailnet = None
        settings = os.path.join(directory, "settings.json")
        if os.path.exists(settings):
            with open(settings, encoding="utf-8") as f:
                tailnet = json.load(f)["tailnetOnly"]
        unlock = None
        others = []
        for service, account, data, _ in keychain_items(self.keychain):
            if (service, account) == UNLOCK_ITEM:
                unlock = data
            else:
                others.append((service, account, data))
        t.assertEqual(others, self.identity)
        return Disk(devices, tailnet, unlock)

    def run(self, rounds):
        try:
            self.run_rounds(rounds)
        except BaseException as e:  # handed to the test's own thread
            self.failure = e

    def run_rounds(self, rounds):
        t = self.test
        write_devices(self.home, fresh_devices(self.rng))
        # A first clean start makes the host's identity; the kills come after.
        begun = time.monotonic()
        with Host(RUN, home=self.home, env=QUIET) as host:
            t.assertIsNotNone(host.wait_ready(), host.stderr())
            self.start_time = time.monotonic() - begun
            t.assertEqual(host.stop(), 0, host.stderr())
        self.identity = [(s, a, d) for s, a, d, _ in keychain_items(self.keychain)]
        disk = self.read_disk()

        command_time = self.start_time  # then learnt from the commands that finish
        for round_no in range(rounds):
            if len(disk.devices) < 3:
                write_devices(self.home, fresh_devices(self.rng))
                disk = self.read_disk()
            disk, in_flight, took = self.one_round(disk, command_time,
                                                   f"seed {self.seed} round {round_no}")
            self.in_flight += in_flight
            if took is not None:
                command_time = 0.8 * command_time + 0.2 * took

        # After the last kill the agent still starts and serves what the files hold.
        with Host(RUN, home=self.home, env=QUIET) as host:
            ready = host.wait_ready()
            t.assertIsNotNone(ready, host.stderr())
            if disk.tailnet is not None:
                t.assertEqual(ready["tailnetOnly"], disk.tailnet)
            done = subprocess.run([HOST_BINARY, "devices", "list"], env=self.env,
                                  capture_output=True, timeout=30)
            t.assertEqual(done.returncode, 0, done.stderr)
            t.assertEqual([(d["id"], d["perms"]) for d in json.loads(done.stdout)],
                          [(d["id"], d["perms"]) for d in disk.devices])
            t.assertEqual(host.stop(), 0, host.stderr())

        # Once cleared, no password of this run is left anywhere on disk, not even in a copy
        # that a killed writer left half done.
        done = subprocess.run([HOST_BINARY, "unlock-password", "clear"], env=self.env,
                              capture_output=True, timeout=30)
        t.assertEqual(done.returncode, 0, done.stderr)
        for directory, _, files in os.walk(self.home):
            for name in files:
                with open(os.path.join(directory, name), "rb") as f:
                    content = f.read()
                for password in self.passwords:
                    t.assertNotIn(password, content, os.path.join(directory, name))

    def one_round(self, disk, command_time, context):
        """Starts the agent, runs one command and kills both at a random moment, then checks the
        files: (disk, whether a change was in flight at the kill, how long the command took
        when it finished first)."""
        t = self.test
        rng = self.rng
        host = Host(RUN, home=self.home, env=self.cut_agent_env)
        lock = threading.Lock()
        killed = threading.Event()
        command_started = threading.Event()
        state = {"cli": None, "disk": disk, "pending": None, "took": None, "error": None}
        during_start = rng.random() < START_KILLS
        delay = rng.uniform(0, self.start_time if during_start else command_time * 1.2)
        args, stdin, after = next_command(rng, disk)
        if after.unlock != disk.unlock:
            self.passwords.append(after.unlock)

        def kill():
            with lock:
                killed.set()
                host.proc.send_signal(signal.SIGKILL)
                if state["cli"] is not None and state["cli"].poll() is None:
                    state["cli"].send_signal(signal.SIGKILL)

        def drive():
            try:
                if host.wait_ready() is None:
                    if not killed.is_set():
                        state["error"] = "the agent did not start: " + host.stderr()
                    return
                # The restarted agent took up what the files hold.
                ready = json.loads(host.ready_line.split(" ", 1)[1])
                if disk.tailnet is not None and ready["tailnetOnly"] != disk.tailnet:
                    state["error"] = f"started with tailnetOnly {ready['tailnetOnly']}"
                    return
                with lock:
                    if killed.is_set():
                        return
                    begun = time.monotonic()
                    cli = subprocess.Popen([HOST_BINARY] + args, env=self.cut_env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                    state["cli"] = cli
                command_started.set()
                _, err = cli.communicate(stdin, timeout=60)
                if cli.returncode == 0:
                    state["took"] = time.monotonic() - begun
                    state["disk"] = after
                elif killed.is_set():
                    state["pending"] = after  # it may or may not have landed
                else:
                    state["error"] = f"{args} failed: {err.decode(errors='replace')}"
            except Exception as e:  # reported below
                state["error"] = repr(e)
            finally:
                command_started.set()

        driver = threading.Thread(target=drive, daemon=True)
        driver.start()
        try:
            if not during_start:
                command_started.wait(30)
            killed.wait(delay)  # the random moment
            kill()
            driver.join(60)
            t.assertFalse(driver.is_alive(), context)
            t.assertIsNone(state["error"], context)
            t.assertEqual(host.wait_exit(), -signal.SIGKILL, context)
            # Started cleanly: nothing it read from its files was refused or patched over.
            t.assertNotRegex(host.stderr(),
                             r"(?m)^\S+\s+(WARN|ERROR) .*(settings|devices|keychain|identity)",
                             context)
        finally:
            host.close()

        now = self.read_disk()
        allowed = [state["disk"]] + ([state["pending"]] if state["pending"] else [])
        t.assertIn(now, allowed, context)
        return now, state["pending"] is not None, state["took"]


class CrashSafety(unittest.TestCase):
    def test_kills_leave_old_or_new_files(self):
        seeds = [random.getrandbits(32) for _ in range(WORKERS)]
        workers = [Worker(self, seed) for seed in seeds]
        threads = [threading.Thread(target=w.run, args=(ROUNDS // WORKERS,)) for w in workers]
        started = time.monotonic()
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            for w in workers:
                w.close()
        for w in workers:
            if w.failure is not None:
                raise w.failure
        in_flight = sum(w.in_flight for w in workers)
        sys.stderr.write(f"crash safety: {ROUNDS} kills in {time.monotonic() - started:.1f} s, "
                         f"{in_flight} during a command (seeds {seeds})\n")


if __name__ == "__main__":
    unittest.main()
