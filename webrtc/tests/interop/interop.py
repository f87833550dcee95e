#!/usr/bin/python3
"""Interoperability test of the WebRTC engine against peers no one here wrote.

The sender program (C++, our engine over real UDP on 127.0.0.1) streams an H.264 Constrained
Baseline file made by ffmpeg at test time to:
  aiortc    Debian's python3-aiortc in this process; it must decode at least 60 frames in order.
  chromium  headless Chromium on a page served from 127.0.0.1; getStats must show at least 60
            decoded frames, and a PLI (provoked by starting the stream on a delta frame) must be
            answered by a keyframe.

Signalling goes through the sender's standard input and output. All traffic stays on loopback:
no ICE servers, mDNS host-name hiding off in Chromium, only loopback candidates forwarded.
The whole run is bounded by LIMIT seconds and fails with a clear message after that.
"""
import argparse
import asyncio
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60.0
MIN_FRAMES = 60


class Failure(Exception):
    pass


def log(*args):
    print("[interop]", *args, file=sys.stderr, flush=True)


def make_stream(tmp):
    out = os.path.join(tmp, "stream.h264")
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
           "-i", "testsrc=size=640x360:rate=30", "-t", "5", "-c:v", "libx264",
           "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30",
           "-bsf:v", "h264_mp4toannexb", "-f", "h264", out]
    subprocess.run(cmd, check=True, timeout=30)
    return out


def is_loopback_candidate(line):
    parts = line.split()
    return len(parts) > 5 and (parts[4].startswith("127.") or parts[4] == "::1")


class Sender:
    """The C++ sender as a child process, its output lines in a queue."""

    def __init__(self, binary, stream, extra):
        self.proc = subprocess.Popen([binary, stream, "--limit-seconds", str(int(LIMIT))] + extra,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.history = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if not line.startswith("OFFER "):
                log("sender:", line)
            self.history.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def wait_for(self, prefix, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"sender gave no {prefix!r} line in time")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"sender ended before {prefix!r}")
            if line.startswith("ERROR"):
                raise Failure(f"sender: {line}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def events(self, prefix):
        return [l for l in self.history if l.startswith(prefix)]

    def stop(self):
        self.send("QUIT")
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def filter_answer(sdp):
    # Only loopback candidates reach the engine (the host's address filter does the same).
    lines = sdp.split("\r\n")
    return "\r\n".join(l for l in lines if not l.startswith("a=candidate:") or is_loopback_candidate(l[2:]))


# --------------------------------------------------------------------------------------------
# aiortc

async def run_aiortc(sender, deadline):
    import aioice.ice
    # aioice leaves loopback addresses out of its host candidates; here loopback is the only one.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pts = []
    enough = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                pts.append(frame.pts)
                if len(pts) >= MIN_FRAMES:
                    enough.set()
        asyncio.ensure_future(consume())

    try:
        offer = json.loads(await loop.run_in_executor(None, sender.wait_for, "OFFER ", deadline))
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        sender.send("ANSWER " + json.dumps(filter_answer(pc.localDescription.sdp)))
        connected = await loop.run_in_executor(None, sender.wait_for, "CONNECTED ", deadline)
        try:
            await asyncio.wait_for(enough.wait(), max(0.1, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            raise Failure(f"aiortc decoded {len(pts)} frames in {LIMIT:.0f} s, want {MIN_FRAMES}")
        if any(b <= a for a, b in zip(pts, pts[1:])):
            raise Failure(f"aiortc frames out of order: {pts}")
        return {"connected_ms": float(connected), "frames": len(pts)}
    finally:
        await pc.close()


# --------------------------------------------------------------------------------------------
# Chromium

PAGE = """<!doctype html><html><body><video id="v" autoplay muted playsinline></video><script>
async function post(path, body) { await fetch(path, {method: 'POST', body}); }
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    pc.ontrack = e => { const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
    pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) post('/candidate', e.candidate.candidate); };
    const offer = await (await fetch('/offer')).text();
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await post('/answer', pc.localDescription.sdp);
    setInterval(async () => {
      const r = {state: pc.connectionState, ice: pc.iceConnectionState};
      (await pc.getStats()).forEach(x => {
        if (x.type === 'inbound-rtp' && x.kind === 'video')
          Object.assign(r, {framesDecoded: x.framesDecoded, keyFramesDecoded: x.keyFramesDecoded,
                            pliCount: x.pliCount, firCount: x.firCount, nackCount: x.nackCount,
                            packetsReceived: x.packetsReceived, packetsLost: x.packetsLost,
                            decoder: x.decoderImplementation});
      });
      post('/stats', JSON.stringify(r));
    }, 200);
  } catch (e) { post('/log', 'page error: ' + e); }
})();
</script></body></html>"""


class Signalling(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, sender):
        self.sender = sender
        self.offer = None
        self.offer_ready = threading.Event()
        self.answered = threading.Event()
        self.stats = {}
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, ctype="text/plain"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/":
            self.reply(PAGE, "text/html")
        elif self.path == "/offer":
            self.server.offer_ready.wait(LIMIT)
            self.reply(self.server.offer or "")
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if self.path == "/answer":
            self.server.sender.send("ANSWER " + json.dumps(filter_answer(body)))
            self.server.answered.set()
        elif self.path == "/candidate":
            if is_loopback_candidate(body):
                self.server.sender.send("CANDIDATE " + body)
        elif self.path == "/stats":
            self.server.stats = json.loads(body)
        elif self.path == "/log":
            log("page:", body)
        self.reply("ok")


def run_chromium(sender, deadline, tmp):
    browser = shutil.which("chromium") or "/usr/bin/chromium"
    server = Signalling(sender)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    profile = tempfile.mkdtemp(dir=tmp, prefix="chromium-")
    args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--allow-loopback-in-peer-connection", f"--user-data-dir={profile}",
            "--no-default-browser-check", "--disable-default-apps", "--disable-extensions",
            "--disable-domain-reliability", "--disable-client-side-phishing-detection",
            "--no-pings", "--metrics-recording-only", "--autoplay-policy=no-user-gesture-required",
            # Real addresses in place of mDNS names: no multicast leaves the machine.
            "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
            url]
    chrome = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        server.offer = json.loads(sender.wait_for("OFFER ", deadline))
        server.offer_ready.set()
        connected = sender.wait_for("CONNECTED ", deadline)
        while time.monotonic() < deadline:
            st = server.stats
            plis_answered = any(l.startswith("KEYFRAME_SENT") for l in sender.history)
            if (st.get("framesDecoded", 0) >= MIN_FRAMES and st.get("pliCount", 0) >= 1
                    and st.get("keyFramesDecoded", 0) >= 1 and plis_answered):
                return {"connected_ms": float(connected), "frames": st["framesDecoded"],
                        "pli": st["pliCount"], "keyframes": st["keyFramesDecoded"],
                        "decoder": st.get("decoder")}
            if chrome.poll() is not None:
                raise Failure(f"chromium exited with {chrome.returncode}: {chrome.stderr.read()[-2000:]}")
            time.sleep(0.2)
        raise Failure(f"chromium did not decode {MIN_FRAMES} frames with an answered PLI in "
                      f"{LIMIT:.0f} s; last stats {server.stats}; requests "
                      f"{sender.events('KEYFRAME_')}")
    finally:
        chrome.terminate()
        try:
            chrome.wait(timeout=5)
        except subprocess.TimeoutExpired:
            chrome.kill()
            chrome.wait()
        server.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sender")
    ap.add_argument("peer", choices=["aiortc", "chromium"])
    args = ap.parse_args()
    deadline = time.monotonic() + LIMIT
    with tempfile.TemporaryDirectory(prefix="quillmar-interop-") as tmp:
        stream = make_stream(tmp)
        extra = ["--start-with-delta"] if args.peer == "chromium" else []
        sender = Sender(args.sender, stream, extra)
        try:
            if args.peer == "aiortc":
                result = asyncio.run(run_aiortc(sender, deadline))
            else:
                result = run_chromium(sender, deadline, tmp)
        except Failure as e:
            print(f"INTEROP FAILED ({args.peer}): {e}", file=sys.stderr)
            return 1
        finally:
            sender.stop()
        print(f"interop {args.peer}: answer to connected {result['connected_ms']:.1f} ms; {result}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
