#!/usr/bin/python3
"""Writes vectors.json: golden values for the host's crypto and pairing tests.

Made apart from the C++ code under test: signatures and MACs come from python3-cryptography
(OpenSSL), and the crafted signatures from the small Edwards arithmetic below (RFC 8032,
section 6). Run with /usr/bin/python3 from this folder; the output is deterministic.
"""
import base64
import hashlib
import hmac
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as chmac
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, -1, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# Points in extended coordinates (X, Y, Z, T), as in RFC 8032 section 6.
def add(P, Q):
    A = (P[1] - P[0]) * (Q[1] - Q[0]) % p
    B = (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C = 2 * P[3] * Q[3] * d % p
    D = 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def equal(P, Q):
    return (P[0] * Q[2] - Q[0] * P[2]) % p == 0 and (P[1] * Q[2] - Q[1] * P[2]) % p == 0


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * pow(d * y * y + 1, -1, p) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


def compress(P):
    zinv = pow(P[2], -1, p)
    x, y = P[0] * zinv % p, P[1] * zinv % p
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def decompress(s):
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % p)


G = decompress(int.to_bytes(4 * pow(5, -1, p) % p, 32, "little"))
IDENTITY = (0, 1, 1, 0)


def h_scalar(R, A, msg):
    return int.from_bytes(hashlib.sha512(R + A + msg).digest(), "little") % L


def cofactorless_ok(A_bytes, msg, sig):
    """RFC 8032 verification without the cofactor, R compared as encoded bytes."""
    A = decompress(A_bytes)
    S = int.from_bytes(sig[32:], "little")
    h = h_scalar(sig[:32], A_bytes, msg)
    negA = ((p - A[0]) % p, A[1], A[2], (p - A[3]) % p)
    return compress(add(mul(S, G), mul(h, negA))) == sig[:32]


def small_order(P):
    return equal(mul(8, P), IDENTITY)


# An order-8 point: the torsion part of a point found by trial.
def order8_point():
    y = 2
    while True:
        P = decompress(int.to_bytes(y, 32, "little"))
        if P is not None:
            T = mul(L, P)
            if not equal(mul(4, T), IDENTITY):
                return T
        y += 1


def key_from_seed(seed):
    sk = Ed25519PrivateKey.from_private_bytes(seed)
    pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return sk, pk


def secret_scalar(seed):
    hd = bytearray(hashlib.sha512(seed).digest()[:32])
    hd[0] &= 248
    hd[31] &= 127
    hd[31] |= 64
    return int.from_bytes(hd, "little")


def mac(key, text):
    m = chmac.HMAC(key, hashes.SHA256())
    m.update(text.encode())
    out = m.finalize()
    assert out == hmac.new(key, text.encode(), hashlib.sha256).digest()
    return out


def sas(key, dev_pub, nonce):
    n = int.from_bytes(mac(key, f"quillmar-sas|{dev_pub}|{nonce}")[:4], "big")
    return f"{n % 1000000:06d}"


out = {}

# The host identity.
host_seed = bytes(range(32))
host_sk, host_pk = key_from_seed(host_seed)
fp = hashlib.sha256(host_pk).digest()
out["identity"] = {
    "seed": host_seed.hex(),
    "public_key_b64": b64(host_pk),
    "fingerprint_b64": b64(fp),
    "host_id": b64(fp[:12]),
}
H = b64(fp)
C = b64(hashlib.sha256(b"quillmar test certificate").digest())

# A device.
dev_seed = bytes(range(100, 132))
dev_sk, dev_pk = key_from_seed(dev_seed)
P = b64(dev_pk)
N = b64(hashlib.sha256(b"hello nonce").digest())
secret = hashlib.sha256(b"pairing secret").digest()

pair_text = f"quillmar-pair|{H}|{C}|{P}|{N}"
out["pairing"] = {
    "secret": secret.hex(),
    "host_fp": H,
    "cert_hash": C,
    "dev_pub": P,
    "nonce": N,
    "pair_text": pair_text,
    "pair_mac": b64(mac(secret, pair_text)),
    "sas_text": f"quillmar-sas|{P}|{N}",
    "sas": sas(secret, P, N),
}
# A nonce whose code is below 100000, to show the leading zeros.
i = 0
while True:
    n2 = b64(hashlib.sha256(b"nonce %d" % i).digest())
    code = sas(secret, P, n2)
    if code.startswith("0"):
        out["pairing"]["sas_small"] = {"nonce": n2, "sas": code}
        break
    i += 1

paired_text = f"quillmar-paired|{P}|{N}"
out["paired"] = {
    "dev_pub": P,
    "nonce": N,
    "text": paired_text,
    "signature": b64(host_sk.sign(paired_text.encode())),
}

out["auth"] = []
for ts in (1700000000, -5, -(2**63), 2**63 - 1):
    text = f"quillmar-auth|{N}|{H}|{C}|{ts}"
    out["auth"].append({"dev_pub": P, "nonce": N, "host_fp": H, "cert_hash": C, "ts": str(ts),
                        "text": text, "signature": b64(dev_sk.sign(text.encode()))})

out["unlock"] = []
for session, ts in (("0b5c1e9a-3f7d-4c2e-9a61-2d8f4b7e1c03", 1700000123), ("s", -1)):
    text = f"quillmar-unlock|{session}|{ts}"
    out["unlock"].append({"dev_pub": P, "session": session, "ts": str(ts), "text": text,
                          "signature": b64(dev_sk.sign(text.encode()))})

# The eight points of small order, and a non-canonical encoding of a valid point (y = p + 3).
T8 = order8_point()
small = [compress(mul(k, T8)) for k in range(8)]
assert len(set(small)) == 8 and all(small_order(decompress(e)) for e in small)
out["small_order_keys"] = [b64(e) for e in small]
noncanonical = int.to_bytes(p + 3, 32, "little")
assert recover_x(3, 0) is not None and not small_order(decompress(int.to_bytes(3, 32, "little")))
out["noncanonical_key"] = b64(noncanonical)

# A mixed-order key (prime-order part plus an order-8 point) and a signature that verifies
# under it: the cofactorless equation holds when h is a multiple of 8.
a = secret_scalar(dev_seed)
A_mixed_pt = add(mul(a, G), T8)
A_mixed = compress(A_mixed_pt)
assert not small_order(A_mixed_pt) and not equal(mul(L, A_mixed_pt), IDENTITY)
r = int.from_bytes(hashlib.sha512(b"mixed nonce").digest(), "little") % L
R = compress(mul(r, G))
i = 0
while True:
    msg = b"mixed-order key %d" % i
    h = h_scalar(R, A_mixed, msg)
    if h % 8 == 0:
        break
    i += 1
sig = R + int.to_bytes((r + h * a) % L, 32, "little")
assert cofactorless_ok(A_mixed, msg, sig)
out["mixed_order"] = {"key_b64": b64(A_mixed), "message": msg.decode(), "signature": b64(sig)}

# Signatures with a small-order R for which the cofactorless equation holds.
out["small_order_r"] = []
# R = identity under a prime-order key: S = h·a makes S·B - h·A the identity.
msg = b"identity R"
R = compress(IDENTITY)
h = h_scalar(R, dev_pk, msg)
sig = R + int.to_bytes(h * a % L, 32, "little")
assert cofactorless_ok(dev_pk, msg, sig)
out["small_order_r"].append({"key_b64": b64(dev_pk), "message": msg.decode(), "signature": b64(sig)})
# R of order 8 under the mixed-order key: S = h·a leaves -h·T8, which is R when -h = j (mod 8).
i = 0
found = None
while found is None:
    msg = b"order-8 R %d" % i
    for j in (1, 3, 5, 7):
        R = compress(mul(j, T8))
        h = h_scalar(R, A_mixed, msg)
        if (-h) % 8 == j:
            found = (msg, R + int.to_bytes(h * a % L, 32, "little"))
            break
    i += 1
msg, sig = found
assert cofactorless_ok(A_mixed, msg, sig)
out["small_order_r"].append({"key_b64": b64(A_mixed), "message": msg.decode(), "signature": b64(sig)})

# S + L: the same point equation, but S is not reduced.
msg = b"s plus l"
good = dev_sk.sign(msg)
S = int.from_bytes(good[32:], "little")
bad = good[:32] + int.to_bytes(S + L, 32, "little")
assert cofactorless_ok(dev_pk, msg, bad)
out["s_plus_l"] = {"key_b64": b64(dev_pk), "message": msg.decode(), "signature_ok": b64(good),
                   "signature_bad": b64(bad)}

with open("vectors.json", "w") as f:
    json.dump(out, f, indent=2)
    f.write("\n")
