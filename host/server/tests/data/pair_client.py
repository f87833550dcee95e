"""A phone's side of pairing and authentication, written from the protocol's texts alone.

Usage: pair_client.py PAIRING_URI [--expect-denied]

Connects to 127.0.0.1 on the URI's port, pins the certificate hash and host fingerprint of the
URI, pairs with a fresh Ed25519 key (MAC and six-digit code computed here), checks the host's
signature in "paired", reconnects and authenticates, then replays that "auth" on a third
connection. Prints one JSON line with what it saw; exits non-zero on any mismatch. With
--expect-denied the request must be refused after "pairPending": the refusal is printed instead.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import ssl
import sys
import time
import urllib.parse

import nacl.signing
import websockets

OK_KEYS = ["t", "session", "perms", "displays", "caps", "locked", "idleTimeoutS", "grants", "agent"]
CAPS = ["h264", "input", "clipboard", "power", "unlock", "apps", "appSwitch"]


def b64e(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64d(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check(cond, what):
    if not cond:
        raise SystemExit(f"check failed: {what}")


class Host:
    def __init__(self, uri: str):
        parsed = urllib.parse.urlsplit(uri)
        check(parsed.scheme == "quillmar" and parsed.netloc == "pair", f"uri {uri[:20]}")
        q = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        self.port = int(q["p"])
        self.secret = b64d(q["s"])
        self.fp = q["fp"]
        self.cert = q["cert"]
        check(len(self.secret) == 32, "secret length")

    async def connect(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # self-signed: pinned by hash below
        ws = await websockets.connect(f"wss://127.0.0.1:{self.port}/v1/ws", ssl=ctx,
                                      max_size=1 << 20, open_timeout=10)
        der = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
        check(b64e(hashlib.sha256(der).digest()) == self.cert, "certificate pin")
        hello = json.loads(await ws.recv(), object_pairs_hook=list)
        check([k for k, _ in hello] == ["t", "v", "hostId", "hostFp", "name", "nonce"], "hello keys")
        hello = dict(hello)
        check(hello["t"] == "hello" and hello["v"] == 1, "hello")
        check(hello["hostFp"] == self.fp, "host fingerprint pin")
        check(len(hello["nonce"]) == 43, "nonce length")
        return ws, hello["nonce"]


def auth_message(host, key, device_id, nonce):
    ts = int(time.time())
    text = f"quillmar-auth|{nonce}|{host.fp}|{host.cert}|{ts}".encode()
    sig = key.sign(text).signature
    return json.dumps({"t": "auth", "deviceId": device_id, "ts": ts, "sig": b64e(sig)})


async def main(uri, expect_denied=False):
    host = Host(uri)
    key = nacl.signing.SigningKey.generate()
    dev_pub = b64e(bytes(key.verify_key))
    seen = {}

    # Pairing.
    ws, nonce = await host.connect()
    pair_text = f"quillmar-pair|{host.fp}|{host.cert}|{dev_pub}|{nonce}".encode()
    mac = hmac.new(host.secret, pair_text, hashlib.sha256).digest()
    await ws.send(json.dumps({"t": "pair", "devPub": dev_pub, "devName": "Python phone",
                              "devOs": "Linux", "mac": b64e(mac)}))
    pending = json.loads(await ws.recv())
    sas_mac = hmac.new(host.secret, f"quillmar-sas|{dev_pub}|{nonce}".encode(),
                       hashlib.sha256).digest()
    code = f"{int.from_bytes(sas_mac[:4], 'big') % 1000000:06d}"
    check(pending == {"t": "pairPending", "sas": code}, f"pairPending {pending}")
    seen["sas"] = code
    if expect_denied:
        seen["denied"] = json.loads(await ws.recv())
        print(json.dumps(seen), flush=True)
        await ws.close()
        return
    paired = json.loads(await ws.recv(), object_pairs_hook=list)
    check([k for k, _ in paired] == ["t", "deviceId", "hostPub", "sig", "perms"], "paired keys")
    paired = dict(paired)
    host_pub = b64d(paired["hostPub"])
    check(b64e(hashlib.sha256(host_pub).digest()) == host.fp, "hostPub matches the pinned fp")
    nacl.signing.VerifyKey(host_pub).verify(f"quillmar-paired|{dev_pub}|{nonce}".encode(),
                                            b64d(paired["sig"]))
    check(paired["perms"] == ["view", "control"], "paired perms")
    device_id = paired["deviceId"]
    seen["deviceId"] = device_id
    await ws.close()

    # Authentication on a new connection.
    ws, nonce = await host.connect()
    auth = auth_message(host, key, device_id, nonce)
    await ws.send(auth)
    ok_text = await ws.recv()
    ok = json.loads(ok_text, object_pairs_hook=list)
    check([k for k, _ in ok] == OK_KEYS, f"ok keys {[k for k, _ in ok]}")
    ok = dict(ok)
    check(ok["perms"] == ["view", "control"] and ok["caps"] == CAPS, "ok values")
    check(all([k for k, _ in d] == ["id", "name", "w", "h", "scale", "primary"]
              for d in ok["displays"]), "display keys")
    check(ok["agent"] == "0.1.0" and ok["idleTimeoutS"] == 900, "ok agent and idle")
    check([k for k, _ in ok["grants"]] == ["screenRecording", "accessibility"], "grants keys")
    seen["session"] = ok["session"]
    await ws.close()

    # The same "auth" replayed on another connection: its nonce is not this one's.
    ws, _ = await host.connect()
    await ws.send(auth)
    seen["replay"] = json.loads(await ws.recv())
    await ws.close()

    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], "--expect-denied" in sys.argv[2:]))
