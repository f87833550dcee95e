"""Starts the real quillmar-host the way a person would, and stops it again.

Every end-to-end test uses this: a fresh HOME per host, the ready line read from standard output,
the port taken from it, and a bounded wait for the process to end. With terminal=True the host's
standard input and output are a pseudo-terminal, as when a person starts it in a terminal: the test
reads the screen it draws there and types on its keyboard; with controlling_terminal=True it is also
the host's controlling terminal, so that Ctrl-C typed there interrupts it as in a shell; with
job_shell=True an interactive bash runs there and starts the host as a job of its own, so that
Ctrl-Z, `bg` and `fg` act on it as on any command a person starts.
"""
import asyncio
import contextlib
import importlib.util
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

HOST_BINARY = os.environ.get("QUILLMAR_HOST_BINARY", "quillmar-host")
# Whether that host has the person driver (the build's QUILLMAR_PERSON_DRIVER option, which CTest
# passes on); taken as yes when nobody says, so a test run by hand is not skipped unseen.
HAS_PERSON_DRIVER = os.environ.get("QUILLMAR_HOST_PERSON_DRIVER", "1") != "0"
NO_PERSON_DRIVER = ("the host was built without the person driver (configure with "
                    "-DQUILLMAR_PERSON_DRIVER=ON to have it)")
READY_PREFIX = "QUILLMAR_READY "
# Helpers shared with the library tests: the namespace's LAN and the mDNS browser.
SUPPORT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support")


class Host:
    """One quillmar-host process with a HOME of its own."""

    def __init__(self, args, home=None, env=None, ready_timeout=30.0, terminal=False,
                 terminal_size=(120, 200), controlling_terminal=False, job_shell=False):
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="qm-e2e-")
        self.args = list(args)
        environment = dict(os.environ)
        environment["HOME"] = self.home
        environment.setdefault("QUILLMAR_LOG", "info")
        if env:
            for key, value in env.items():
                if value is None:
                    environment.pop(key, None)
                else:
                    environment[key] = value
        self.terminal = None
        terminal = terminal or job_shell
        controlling_terminal = controlling_terminal or job_shell
        if terminal:
            import fcntl
            import pty
            import struct
            import termios

            self.terminal, follower = pty.openpty()
            rows, columns = terminal_size
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        def take_terminal():
            # A session of its own whose controlling terminal is the pseudo-terminal, as a shell
            # starts a command: Ctrl-C typed there interrupts the host.
            import fcntl
            import termios

            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        command = [HOST_BINARY] + self.args
        self.job_shell = job_shell
        if job_shell:
            # A shell with job control, as in a terminal window.
            environment["PS1"] = "$ "
            command = ["/bin/bash", "--norc", "--noprofile", "-i"]
        self.proc = subprocess.Popen(
            command,
            stdin=follower if terminal else subprocess.DEVNULL,
            stdout=follower if terminal else subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=environment,
            preexec_fn=take_terminal if terminal and controlling_terminal else None,
        )
        if terminal:
            os.close(follower)
        self._stop_reading = os.pipe() if terminal else None
        self.stdout_lines = []
        self.stderr_lines = []
        self._ready = threading.Event()
        # Reentrant: a predicate of wait_screen may look at the rest of the output.
        self._lock = threading.RLock()
        self._screen_changed = threading.Condition(self._lock)
        self._terminal_output = bytearray()
        self.ready_line = None
        self._readers = [
            threading.Thread(target=self._read_terminal)
            if terminal
            else threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, True)),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, False)),
        ]
        for t in self._readers:
            t.daemon = True
            t.start()
        self.ready_timeout = ready_timeout
        self._job_pid = None
        if job_shell:
            # No core file when a test ends the host with SIGQUIT.
            self.type_keys("ulimit -c 0; " + shlex.join([HOST_BINARY] + self.args) + "\r")

    def _read(self, stream, lines, is_stdout):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace")
            with self._lock:
                lines.append(text)
            if is_stdout and self.ready_line is None and text.startswith(READY_PREFIX):
                self.ready_line = text
                self._ready.set()
        if is_stdout:
            self._ready.set()  # the process closed its output: nobody will be ready any more

    def _read_terminal(self):
        pending = b""
        while True:
            ready, _, _ = select.select([self.terminal, self._stop_reading[0]], [], [])
            if self._stop_reading[0] in ready:
                break
            try:
                chunk = os.read(self.terminal, 65536)
            except OSError:  # the host closed its side
                chunk = b""
            if not chunk:
                break
            with self._lock:
                self._terminal_output += chunk
                self._screen_changed.notify_all()
            if self.ready_line is None:
                pending += chunk
                while b"\n" in pending:
                    raw, _, pending = pending.partition(b"\n")
                    text = raw.decode("utf-8", "replace").rstrip("\r") + "\n"
                    with self._lock:
                        self.stdout_lines.append(text)
                    if text.startswith(READY_PREFIX):
                        self.ready_line = text
                        self._ready.set()
                        break
        with self._lock:
            self._screen_changed.notify_all()
        self._ready.set()

    def screen(self):
        """What the host shows in its terminal now: the text of its last full drawing."""
        with self._lock:
            return _last_screen(self._terminal_output)

    def terminal_output(self):
        """Every byte the host has written to its terminal so far."""
        with self._lock:
            return bytes(self._terminal_output)

    def wait_screen(self, predicate, timeout=20.0):
        """The screen once predicate(screen) holds, or None when it does not within the time."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                text = _last_screen(self._terminal_output)
                if predicate(text):
                    return text
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._screen_changed.wait(left)

    def type_keys(self, data):
        """Keys pressed on the host's terminal: text, or the bytes a key sends."""
        if isinstance(data, str):
            data = data.encode()
        os.write(self.terminal, data)

    def hang_up(self):
        """Closes the terminal window: the test's side of the pseudo-terminal goes, so the host's
        side hangs up, as when a person closes the window or tmux kills the pane."""
        os.write(self._stop_reading[1], b"x")
        self._readers[0].join(5)
        os.close(self.terminal)
        self.terminal = None

    def job_pid(self, timeout=10.0):
        """With job_shell: the host's process id (the shell's child), once it runs."""
        if self._job_pid is None:
            path = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"

            def started():
                try:
                    with open(path) as f:
                        children = f.read().split()
                except OSError:  # the shell is gone
                    return False
                if children:
                    self._job_pid = int(children[0])
                return bool(children)
            wait_until(started, timeout)
        return self._job_pid

    def wait_job_end(self, timeout=15.0):
        """With job_shell: whether the host process has ended (gone, or a zombie) in time."""
        pid = self.job_pid()
        return pid is not None and wait_until(lambda: process_state(pid) in (None, "Z"), timeout,
                                              0.005)

    def wait_ready(self):
        """The ready object, or None when the process ended (or went silent) without one."""
        self._ready.wait(self.ready_timeout)
        if self.ready_line is None:
            return None
        return json.loads(self.ready_line[len(READY_PREFIX):])

    @property
    def port(self):
        return self.wait_ready()["port"]

    def wait_exit(self, timeout=15.0):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(5)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def stderr(self):
        with self._lock:
            return "".join(self.stderr_lines)

    def data_dir(self):
        return data_dir_of(self.home)

    def audit_events(self):
        return audit_events_of(self.home)

    def close(self):
        if self.job_shell and self.proc.poll() is None:
            pid = self.job_pid(timeout=0.1)
            if pid and process_state(pid) not in (None, "Z"):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self._stop_reading is not None:
            os.write(self._stop_reading[1], b"x")
        for t in self._readers:
            t.join(5)
        if self._stop_reading is not None:
            for fd in self._stop_reading:
                os.close(fd)
            self._stop_reading = None
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        elif self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc.stderr.close()
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


CLEAR_SCREEN = b"\x1b[H\x1b[2J"
ESCAPE_SEQUENCE = re.compile(r"\x1b(\[[0-9;?]*[@-~]|[@-Z\\-_])")


def _last_screen(output):
    start = output.rfind(CLEAR_SCREEN)
    text = bytes(output[start + len(CLEAR_SCREEN):] if start >= 0 else output)
    return ESCAPE_SEQUENCE.sub("", text.decode("utf-8", "replace")).replace("\r", "")


def process_state(pid):
    """The state letter of a process as `ps` shows it ("S", "R", "T" stopped, "Z" ended but not
    yet reaped), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def run_cli(args, home, env=None, timeout=30.0, stdin=None, preexec_fn=None, binary=None):
    """Runs one command-line invocation to its end: (status, stdout, stderr). preexec_fn runs in
    the child before the executable starts (a user id or a limit of its own); binary is the host
    to run, the build's when not given (another user may need binary_for_user's)."""
    environment = dict(os.environ)
    environment["HOME"] = home
    if env:
        for key, value in env.items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
    done = subprocess.run(
        [binary or HOST_BINARY] + list(args),
        input=stdin,
        capture_output=True,
        env=environment,
        timeout=timeout,
        preexec_fn=preexec_fn,
    )
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def binary_for_user(directory):
    """The host's binary where another user can run it: a checkout may sit under a folder that
    only its owner enters (a clone in root's home, or in `mktemp -d`), and a test that runs the
    host as a user of its own needs a path that user can reach. directory is that user's own (for
    example its HOME); the binary is linked there, or copied when it cannot be linked.

    Returns (path, None), or (None, why) when directory itself is out of the other user's reach.
    """
    import stat

    here = os.path.dirname(os.path.abspath(directory))
    while True:
        if not os.stat(here).st_mode & stat.S_IXOTH:
            return None, f"{here} lets no other user through, so no copy of the host under it can run"
        if here == os.path.dirname(here):
            break
        here = os.path.dirname(here)
    path = os.path.join(directory, "quillmar-host")
    readable = stat.S_IROTH | stat.S_IXOTH
    try:
        if os.stat(HOST_BINARY).st_mode & readable != readable:
            raise OSError("not readable by others")
        os.link(HOST_BINARY, path)
    except OSError:
        shutil.copyfile(HOST_BINARY, path)
        os.chmod(path, 0o755)
    return path, None


def pairing_uri(home):
    """Opens the pairing window of the host running under `home`, as `quillmar-host pair` does,
    and returns its pairing URI."""
    code, out, err = run_cli(["pair", "--json"], home)
    if code != 0:
        raise RuntimeError(f"pair failed ({code}): {err}")
    return json.loads(out)["uri"]


def tls_context():
    """A client context that trusts the host's self-signed certificate, as a paired phone does
    after checking the fingerprint."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def https_get(port, path, host="127.0.0.1", timeout=10.0):
    """(status, headers, body) of one GET over TLS."""
    with socket.create_connection((host, port), timeout=timeout) as raw:
        with tls_context().wrap_socket(raw) as tls:
            tls.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Polls an outside condition (a file appearing, a process state) with a bound."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


# The phone's side of the protocol, written from the protocol's texts alone; shared with the
# front's own tests.
_PHONE_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host",
                             "server", "tests", "data", "pair_client.py")


def phone_client():
    """The independent client module (its Host, auth_message, b64e)."""
    spec = importlib.util.spec_from_file_location("pair_client", _PHONE_CLIENT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def data_dir_of(home):
    return os.path.join(home, "Library", "Application Support", "Quillmar")


def lan_namespace_refusal():
    """Why no network namespace with a LAN can be made here (the text of a skip), or None."""
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    tried = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if tried.returncode != 0:
        reason = tried.stderr.decode("utf-8", "replace").strip()
        return ("this machine does not allow an unprivileged user and network namespace "
                f"(unshare -rn failed: {reason}), so no LAN of the test's own can be made")
    return None


def start_in_lan_namespace(argv, env=None):
    """Starts argv in a new user and network namespace whose LAN is a veth pair, 192.168.77.1 and
    fe80::1 on one end, 192.168.77.2 and fe80::2 on the other (tests/support/lan_netns.sh); its
    output (both streams) is piped."""
    environment = dict(os.environ)
    environment.update(env or {})
    script = os.path.join(SUPPORT_DIR, "lan_netns.sh")
    return subprocess.Popen(["unshare", "-rn", "sh", script] + list(argv), env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def audit_events_of(home):
    """The audit log's events in order; none when there is no log yet."""
    path = os.path.join(home, "Library", "Logs", "Quillmar", "audit.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def write_devices(home, devices):
    """The device file as earlier pairings would have left it, for a host not yet started."""
    directory = data_dir_of(home)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    os.chmod(directory, 0o700)
    path = os.path.join(directory, "devices.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"version": 1, "devices": devices}, f)
    os.chmod(path, 0o600)


def paired_device(device_id, name, key=None, perms=("view", "control")):
    """(signing key, device record) of a phone paired earlier; the key is fresh unless given."""
    import nacl.signing

    key = key or nacl.signing.SigningKey.generate()
    client = phone_client()
    record = {"id": device_id, "name": name, "os": "ios",
              "publicKey": client.b64e(bytes(key.verify_key)), "perms": list(perms),
              "pairedAt": 1700000000}
    return key, record


async def authenticate(pair_uri, key, device_id, pause=0.0):
    """A phone that was paired earlier signs in: (websocket, the host's reply as an object).
    The pairing URI gives the port and pins the certificate and host key. The phone takes `pause`
    seconds between "hello" and its "auth", as a slow one does."""
    client = phone_client()
    host = client.Host(pair_uri)
    ws, nonce = await host.connect()
    if pause:
        await asyncio.sleep(pause)
    await ws.send(client.auth_message(host, key, device_id, nonce))
    return ws, json.loads(await ws.recv())


@contextlib.contextmanager
def host_with_paired_phone(args, device_id, **kwargs):
    """A host started on a fresh HOME where a phone was paired earlier: (the host, a pairing URI
    from `quillmar-host pair --json`, which pins its certificate and key, and the phone's key)."""
    home = tempfile.mkdtemp(prefix="qm-e2e-")
    key, record = paired_device(device_id, "Phone")
    write_devices(home, [record])
    try:
        with Host(args, home=home, **kwargs) as host:
            if host.wait_ready() is None:
                raise AssertionError(f"no ready line: {host.stderr()}")
            yield host, pairing_uri(home), key
    finally:
        shutil.rmtree(home, ignore_errors=True)


def keychain_items(path):
    """The items of the file keychain as (service, account, data, offset of data); raises on a
    file that does not parse."""
    with open(path, "rb") as f:
        data = f.read()
    magic = b"quillmar-keychain 1\n"
    if not data.startswith(magic):
        raise ValueError("keychain magic")
    items = []
    pos = len(magic)
    while pos < len(data):
        fields = []
        for _ in range(3):
            if pos + 4 > len(data):
                raise ValueError("keychain record cut")
            n = int.from_bytes(data[pos:pos + 4], "big")
            if pos + 4 + n > len(data):
                raise ValueError("keychain field cut")
            fields.append((data[pos + 4:pos + 4 + n], pos + 4))
            pos += 4 + n
        items.append((fields[0][0], fields[1][0], fields[2][0], fields[2][1]))
    return items


def _ws_text_frame(text):
    """One masked text frame, as a client sends it."""
    return _ws_frame(0x1, text.encode())


def _ws_frame(opcode, payload):
    """One masked frame, as a client sends it."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the host closed the connection")
        data += chunk
    return data


def _ws_read_frame(conn):
    """The next frame the host sends (never masked): (opcode, payload)."""
    first, second = _read_exact(conn, 2)
    n = second & 0x7F
    if n == 126:
        n = int.from_bytes(_read_exact(conn, 2), "big")
    elif n == 127:
        n = int.from_bytes(_read_exact(conn, 8), "big")
    return first & 0x0F, _read_exact(conn, n)


def _ws_read_text(conn):
    """The next frame the host sends, as text."""
    return _ws_read_frame(conn)[1].decode()


def _ws_upgrade(conn):
    """Upgrades "/v1/ws" on a TLS connection; raises unless the host answers 101."""
    import base64

    key_text = base64.b64encode(os.urandom(16)).decode()
    conn.sendall(("GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  f"Sec-WebSocket-Key: {key_text}\r\n\r\n").encode())
    head = _read_head(conn)
    if not head.startswith(b"HTTP/1.1 101"):
        raise AssertionError(f"no upgrade: {head!r}")


def _read_head(conn):
    """A response head, up to and with its blank line."""
    head = b""
    while b"\r\n\r\n" not in head:
        head += _read_exact(conn, 1)
    return head


class IdleConnection:
    """A connection that waits on its client when the host is stopped: "handshake" (a TLS handshake
    the client stops after its first flight), "tls" (TLS up, no request yet), "kept-alive" (one GET /health answered,
    no second one) or "link" (a WebSocket greeted with "hello" that never signs in). A thread
    reads what the host sends, answering a close frame and the end of the connection at once as a
    phone does; `ended` is set once the host has closed the connection, `close_frame` once a close
    frame came."""

    KINDS = ("handshake", "tls", "kept-alive", "link")

    def __init__(self, port, kind):
        self.kind = kind
        self.close_frame = False
        self.ended = threading.Event()
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        if kind == "handshake":
            # The client's first flight, then nothing: the host has answered (so it took the
            # connection) and waits for the client's Finished.
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = tls_context().wrap_bio(incoming, outgoing, server_hostname="quillmar.local")
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            raw.sendall(outgoing.read())
            if not raw.recv(1):
                raise AssertionError("the host closed a TLS handshake at its start")
            self.conn = raw
        else:
            self.conn = tls_context().wrap_socket(raw)
        if kind == "kept-alive":
            self.conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = _read_head(self.conn).decode()
            length = int(re.search(r"(?i)content-length: *(\d+)", head).group(1))
            _read_exact(self.conn, length)
        elif kind == "link":
            _ws_upgrade(self.conn)
            hello = json.loads(_ws_read_text(self.conn))
            if hello.get("t") != "hello":
                raise AssertionError(f"no hello: {hello}")
        self.conn.settimeout(30)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            while True:
                if self.kind != "link":
                    if not self.conn.recv(4096):
                        break
                    continue
                opcode, _ = _ws_read_frame(self.conn)
                if opcode == 0x8:
                    self.close_frame = True
                    self.conn.sendall(_ws_frame(0x8, b""))
        except (OSError, ConnectionError):
            pass
        # The host ended TLS (or dropped the connection): TLS's own close is answered and the
        # connection closed, as a phone's TLS stack does. The host's end of a WebSocket waits
        # for that (within its own bound).
        if isinstance(self.conn, ssl.SSLSocket):
            try:
                self.conn.unwrap()
            except (OSError, ValueError):
                pass
        self.conn.close()
        self.ended.set()

    def close(self):
        self.conn.close()
        self._reader.join(5)


def sign_in_from(pair_uri, key, device_id, source=None, dest="127.0.0.1", scope_id=0,
                 receive_buffer=None):
    """A phone signs in over a plain socket from `source` (any address when None) to `dest` (an
    IPv6 link-local pair with the interface `scope_id`): (the TLS connection, the host's answer
    to "auth", or its first message when that is not "hello")."""
    client = phone_client()
    host = client.Host(pair_uri)
    family = socket.AF_INET6 if ":" in dest else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(10)
    if source:
        raw.bind((source, 0, 0, scope_id) if family == socket.AF_INET6 else (source, 0))
    raw.connect((dest, host.port, 0, scope_id) if family == socket.AF_INET6 else (dest, host.port))
    conn = tls_context().wrap_socket(raw)
    _ws_upgrade(conn)
    hello = json.loads(_ws_read_text(conn))
    if hello.get("t") != "hello":
        return conn, hello
    conn.sendall(_ws_text_frame(client.auth_message(host, key, device_id, hello["nonce"])))
    return conn, json.loads(_ws_read_text(conn))


def stalled_phone(pair_uri, key, device_id, stall_wait=1.0):
    """A paired phone that signs in and then stops reading, as an app the phone has suspended:
    it sends pings without reading a single answer until the host, its answers unread, stops
    taking them (a send makes no progress for `stall_wait` seconds). Its receive buffer is small,
    but the host's send buffer can take megabytes of answers first: the pings go many a write,
    so that the host stops taking them well within the time it gives a client that stops
    reading. Returns (the connection, the session id); the connection stays open, unread, until
    the caller closes it."""
    conn, ok = sign_in_from(pair_uri, key, device_id, receive_buffer=4096)
    if ok.get("t") != "ok":
        raise AssertionError(f"authentication refused: {ok}")
    conn.settimeout(stall_wait)
    pings = _ws_text_frame(json.dumps({"t": "ping", "ts": 1})) * 256
    try:
        while True:
            conn.sendall(pings)
    except socket.timeout:
        pass
    return conn, ok["session"]
