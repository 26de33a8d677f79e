#!/usr/bin/python3
"""The phone's remote-pairing service, as the simulated phone offers it through lockdown.

Frames are "RPPairing", a 16-bit big-endian length and compact JSON. The host greets with a
handshake, tries pair-verify (X25519, its Ed25519 signature checked against the keys this phone
has registered) and falls back to pair-setup (SRP-6a, 3072-bit group, SHA-512, fixed PIN), whose
last two messages travel under ChaCha20-Poly1305.

Per-phone settings under "remote_pairing" in the phone's config:
  consent: "accept" (the default: a consent notice, then the SRP values), "immediate" (no
           notice), "refuse" (the user declines), "wait" (the prompt is never answered)
  consent_delay: with "accept", the seconds the user takes to answer the notice (default 0)
  reject_reason: the text of a refusal
  fault: one step that answers with an error or a broken value: "handshake", "verify_m2_error",
         "setup_m2_error", "m4_error", "m4_error_with_proof", "m4_bad_proof", "m6_error",
         "m6_corrupt", "m6_bad_info"
  known_hosts: {identifier: Ed25519 public key in hex} registered from the start
Registered hosts are kept in <state-dir>/<udid>/remote_pairing_hosts.json.

Also: remote_pairing_peer.py srp-vector A_PRIVATE B_PRIVATE SALT (hex) prints the SRP values
of this implementation as JSON, for known-answer tests.
"""

import base64
import copy
import hashlib
import json
import os
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SERVICE = "com.apple.dt.remotepairingdeviced.lockdown"
MAGIC = b"RPPairing"
PIN = "527391"
SRP_USER = b"Pair-Setup"

T_METHOD, T_IDENTIFIER, T_SALT, T_PUBLIC_KEY, T_PROOF, T_ENCRYPTED, T_STATE, T_ERROR = 0, 1, 2, 3, 4, 5, 6, 7
T_SIGNATURE, T_INFO = 10, 17


# --- the 3072-bit group: 2^3072 - 2^3008 - 1 + 2^64 * (floor(2^2942 * pi) + 1690314) -----------

def _pi_fixed(bits):
    """floor(pi * 2^bits), by Machin's formula with guard bits."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inverse(x):
        term = one // x
        total = term
        n, sign, square = 1, -1, x * x
        while term:
            term //= square
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    return (4 * (4 * arctan_inverse(5) - arctan_inverse(239))) >> guard


N = 2 ** 3072 - 2 ** 3008 - 1 + 2 ** 64 * (_pi_fixed(2942) + 1690314)
G = 5
N_BYTES = 384


def _h(*parts):
    digest = hashlib.sha512()
    for part in parts:
        digest.update(part)
    return digest.digest()


def _int(data):
    return int.from_bytes(data, "big")


def _bytes(n):
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def _pad(n):
    return n.to_bytes(N_BYTES, "big")


class SrpServer:
    """The phone's side of SRP-6a with the fixed PIN."""

    def __init__(self, salt, b_private, password=PIN):
        self.salt = salt
        x = _int(_h(salt, _h(SRP_USER + b":" + password.encode())))
        self.v = pow(G, x, N)
        self.k = _int(_h(_pad(N), _pad(G)))
        self.b = _int(b_private)
        self.B = (self.k * self.v + pow(G, self.b, N)) % N

    def public(self):
        return _bytes(self.B)

    def key_for(self, a_public):
        """K, the expected client proof M1 and the server proof M2 for the client's A."""
        A = _int(a_public)
        if A % N == 0:
            raise ValueError("A is 0 modulo N")
        u = _int(_h(_pad(A % N), _pad(self.B)))
        S = pow(A * pow(self.v, u, N) % N, self.b, N)
        K = _h(_bytes(S))
        mixed = bytes(a ^ b for a, b in zip(_h(_pad(N)), _h(_bytes(G))))
        m1 = _h(mixed, _h(SRP_USER), self.salt, a_public, self.public(), K)
        m2 = _h(a_public, m1, K)
        return K, m1, m2


def srp_client_values(a_private, salt, B_bytes, password=PIN):
    """The client's A, K and proofs, written independently of the server side, for the vector."""
    a = _int(a_private)
    A = pow(G, a, N)
    B = _int(B_bytes)
    k = _int(_h(_pad(N), _pad(G)))
    u = _int(_h(_pad(A), _pad(B % N)))
    x = _int(_h(salt, _h(SRP_USER + b":" + password.encode())))
    S = pow((B - k * pow(G, x, N)) % N, a + u * x, N)
    K = _h(_bytes(S))
    mixed = bytes(p ^ q for p, q in zip(_h(_pad(N)), _h(_bytes(G))))
    m1 = _h(mixed, _h(SRP_USER), salt, _bytes(A), B_bytes, K)
    return _bytes(A), K, m1, _h(_bytes(A), m1, K)


# --- TLV8 and OPACK ---------------------------------------------------------------------------

def tlv_encode(items):
    out = bytearray()
    for kind, value in items:
        if len(value) > 255:
            raise ValueError("TLV8 value too long")
        out += bytes([kind, len(value)]) + value
    return bytes(out)


def tlv_split(kind, value, first=255):
    items = [(kind, value[:first])]
    rest = value[first:]
    while rest:
        items.append((kind, rest[:255]))
        rest = rest[255:]
    return items


def tlv_decode(data):
    items, at = [], 0
    while at + 2 <= len(data):
        kind, length = data[at], data[at + 1]
        if at + 2 + length > len(data):
            raise ValueError("truncated TLV8 item")
        items.append((kind, data[at + 2:at + 2 + length]))
        at += 2 + length
    return items


def tlv_joined(items, kind):
    return b"".join(value for item_kind, value in items if item_kind == kind)


def tlv_first(items, kind):
    return next((value for item_kind, value in items if item_kind == kind), None)


def opack_encode(value):
    if value is True:
        return b"\x01"
    if value is False:
        return b"\x02"
    if isinstance(value, int):
        if value <= 39:
            return bytes([0x08 + value])
        if value <= 0xFF:
            return b"\x30" + bytes([value])
        return b"\x32" + struct.pack("<I", value)
    if isinstance(value, (str, bytes)):
        raw = value.encode() if isinstance(value, str) else value
        small, sized = (0x40, 0x61) if isinstance(value, str) else (0x70, 0x91)
        if len(raw) <= 32:
            return bytes([small + len(raw)]) + raw
        if len(raw) <= 0xFF:
            return bytes([sized, len(raw)]) + raw
        return bytes([sized + 1]) + struct.pack("<H", len(raw)) + raw
    if isinstance(value, dict):
        body = b"".join(opack_encode(k) + opack_encode(v) for k, v in value.items())
        return (bytes([0xE0 + len(value)]) + body) if len(value) < 15 else (b"\xEF" + body + b"\x03")
    if isinstance(value, list):
        body = b"".join(opack_encode(v) for v in value)
        return (bytes([0xD0 + len(value)]) + body) if len(value) < 15 else (b"\xDF" + body + b"\x03")
    raise ValueError("no OPACK form")


def opack_decode(data):
    """The forms a host writes: booleans, integers, text, data, arrays and dictionaries."""
    def read(at):
        tag = data[at]
        at += 1
        if tag in (1, 2):
            return tag == 1, at
        if 0x08 <= tag <= 0x2F:
            return tag - 8, at
        if 0x30 <= tag <= 0x33:
            width = 1 << (tag - 0x30)
            return int.from_bytes(data[at:at + width], "little"), at + width
        for small, sized, convert in ((0x40, 0x61, lambda b: b.decode()), (0x70, 0x91, bytes)):
            if small <= tag <= small + 32:
                length = tag - small
                return convert(data[at:at + length]), at + length
            if sized <= tag <= sized + 3:
                width = 1 << (tag - sized)
                length = int.from_bytes(data[at:at + width], "little")
                at += width
                return convert(data[at:at + length]), at + length
        if 0xD0 <= tag <= 0xDF:
            items = []
            while (tag == 0xDF and data[at] != 3) or (tag != 0xDF and len(items) < tag - 0xD0):
                item, at = read(at)
                items.append(item)
            return items, at + (1 if tag == 0xDF else 0)
        if 0xE0 <= tag <= 0xEF:
            entries = {}
            while (tag == 0xEF and data[at] != 3) or (tag != 0xEF and len(entries) < tag - 0xE0):
                key, at = read(at)
                entries[key], at = read(at)
            return entries, at + (1 if tag == 0xEF else 0)
        raise ValueError("unsupported OPACK tag %02x" % tag)

    value, end = read(0)
    if end != len(data):
        raise ValueError("trailing OPACK bytes")
    return value


# --- keys -------------------------------------------------------------------------------------

def hkdf(key, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=salt, info=info).derive(key)


def nonce(label):
    return b"\x00\x00\x00\x00" + label


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# --- the service ------------------------------------------------------------------------------

class Closed(Exception):
    pass


class RemotePairingPeer:
    """One phone's remote-pairing service; `serve` runs one connection."""

    def __init__(self, phone_config, udid, state_dir):
        self.config = phone_config.get("remote_pairing", {})
        self.udid = udid
        os.makedirs(os.path.join(state_dir, udid), exist_ok=True)
        self.store_path = os.path.join(state_dir, udid, "remote_pairing_hosts.json")
        self.lock = threading.Lock()
        self.identity = Ed25519PrivateKey.generate()
        self.identifier = "PHONE-" + udid
        self.alt_irk = hashlib.sha256(b"irk-" + udid.encode()).digest()[:16]
        with self.lock:
            if not os.path.exists(self.store_path):
                self._save(dict(self.config.get("known_hosts", {})))

    def _load(self):
        with open(self.store_path, encoding="utf-8") as source:
            return json.load(source)

    def _save(self, hosts):
        with open(self.store_path, "w", encoding="utf-8") as out:
            json.dump(hosts, out)

    def known_key(self, identifier):
        with self.lock:
            key = self._load().get(identifier)
        return bytes.fromhex(key) if key else None

    def register(self, identifier, public_key):
        with self.lock:
            hosts = self._load()
            hosts[identifier] = public_key.hex()
            self._save(hosts)

    # --- frames ---

    def read(self):
        header = self._recv(11)
        length = struct.unpack(">H", header[9:11])[0]
        message = json.loads(self._recv(length)) if length else None
        if header[:9] != MAGIC or not isinstance(message, dict):
            raise ValueError("not a remote-pairing frame")
        return message

    def _recv(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def send(self, value):
        text = json.dumps({"message": {"plain": {"_0": value}}, "originatedBy": "device",
                           "sequenceNumber": self.sent}, separators=(",", ":"), sort_keys=True).encode()
        self.sent += 1
        self.sock.sendall(MAGIC + struct.pack(">H", len(text)) + text)

    def send_items(self, items):
        data = base64.b64encode(tlv_encode(items)).decode()
        self.send({"event": {"_0": {"pairingData": {"_0": {"data": data, "kind": "setupManualPairing"}}}}})

    def note(self, **entry):
        self.recorder.write(service="remote_pairing", phone=self.udid, **entry)

    # --- the conversation ---

    def serve(self, sock, recorder):
        # One conversation per connection; the copies share the phone's keys and host store.
        conversation = copy.copy(self)
        conversation.sock, conversation.recorder, conversation.sent = sock, recorder, 0
        conversation.fault = self.config.get("fault")
        try:
            conversation.conversation()
        except Closed:
            conversation.note(closed=True)
        except Exception as error:  # a host that breaks the protocol: record it and hang up
            conversation.note(error=repr(error))
            sock.close()

    def conversation(self):
        greeting = self.read()
        self.note(step="handshake", seq=greeting.get("sequenceNumber"), origin=greeting.get("originatedBy"),
                  body=greeting["message"]["plain"]["_0"])
        if self.fault == "handshake":
            self.send({"response": {"_1": {}}})
        else:
            self.send({"response": {"_1": {"handshake": {"_0": {"wireProtocolVersion": 19}}}}})
        while True:
            message = self.read()
            seq = message.get("sequenceNumber")
            event = message["message"]["plain"]["_0"].get("event", {}).get("_0", {})
            if "pairVerifyFailed" in event:
                self.note(step="pairVerifyFailed", seq=seq)
                continue
            data = event["pairingData"]["_0"]
            items = tlv_decode(base64.b64decode(data["data"], validate=True))
            state = tlv_first(items, T_STATE)
            self.note(step=data["kind"], seq=seq, state=state[0] if state else None,
                      start=data.get("startNewSession"), host=data.get("sendingHost"),
                      items=[kind for kind, _ in items], data=data["data"])
            handler = {("verifyManualPairing", 1): self.verify_m1, ("verifyManualPairing", 3): self.verify_m3,
                       ("setupManualPairing", 1): self.setup_m1, ("setupManualPairing", 3): self.setup_m3,
                       ("setupManualPairing", 5): self.setup_m5}[(data["kind"], state[0])]
            handler(items)

    def verify_m1(self, items):
        if self.fault == "verify_m2_error":
            self.send_items([(T_STATE, b"\x02"), (T_ERROR, b"\x02")])
            return
        self.verify_secret = X25519PrivateKey.generate()
        self.verify_host_public = tlv_first(items, T_PUBLIC_KEY)
        own_public = raw_public(self.verify_secret)
        shared = self.verify_secret.exchange(X25519PublicKey.from_public_bytes(self.verify_host_public))
        self.verify_key = hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
        signature = self.identity.sign(own_public + self.identifier.encode() + self.verify_host_public)
        sealed = ChaCha20Poly1305(self.verify_key).encrypt(
            nonce(b"PV-Msg02"), tlv_encode([(T_IDENTIFIER, self.identifier.encode()), (T_SIGNATURE, signature)]), b"")
        self.verify_own_public = own_public
        self.send_items([(T_STATE, b"\x02"), (T_PUBLIC_KEY, own_public), (T_ENCRYPTED, sealed)])

    def verify_m3(self, items):
        body = tlv_decode(ChaCha20Poly1305(self.verify_key).decrypt(nonce(b"PV-Msg03"), tlv_first(items, T_ENCRYPTED), b""))
        identifier = tlv_first(body, T_IDENTIFIER)
        known = self.known_key(identifier.decode())
        accepted = False
        if known is not None:
            try:
                Ed25519PublicKey.from_public_bytes(known).verify(
                    tlv_first(body, T_SIGNATURE), self.verify_host_public + identifier + self.verify_own_public)
                accepted = True
            except InvalidSignature:
                pass
        self.note(step="verify_result", identifier=identifier.decode(), accepted=accepted)
        self.send_items([(T_STATE, b"\x04")] if accepted else [(T_STATE, b"\x04"), (T_ERROR, b"\x02")])

    def setup_m1(self, items):
        consent = self.config.get("consent", "accept")
        if consent == "refuse":
            reason = self.config.get("reject_reason", "The user declined")
            self.send({"event": {"_0": {"pairingRejectedWithError": {
                "wrappedError": {"userInfo": {"NSLocalizedDescription": reason}}}}}})
            return
        if consent in ("accept", "wait"):
            self.send({"event": {"_0": {"awaitingUserConsent": {}}}})
        if consent == "wait":
            self.note(step="awaiting_consent")
            while self.sock.recv(4096):
                pass
            raise Closed()
        delay = float(self.config.get("consent_delay", 0)) if consent == "accept" else 0
        if delay > 0:
            self.note(step="awaiting_consent", delay=delay)
            time.sleep(delay)
            self.note(step="consent_given")
        if self.fault == "setup_m2_error":
            self.send_items([(T_STATE, b"\x02"), (T_ERROR, b"\x06")])
            return
        self.srp = SrpServer(os.urandom(16), os.urandom(32))
        # B in a 255-byte item and the rest, the way the phone splits it.
        self.send_items([(T_STATE, b"\x02"), (T_SALT, self.srp.salt)] + tlv_split(T_PUBLIC_KEY, self.srp.public()))

    def setup_m3(self, items):
        a_public = tlv_joined(items, T_PUBLIC_KEY)
        key, expected, server_proof = self.srp.key_for(a_public)
        proof_ok = tlv_first(items, T_PROOF) == expected
        self.note(step="srp_result", client_proof_ok=proof_ok, a_items=[len(v) for k, v in items if k == T_PUBLIC_KEY])
        if not proof_ok or self.fault == "m4_error":
            self.send_items([(T_STATE, b"\x04"), (T_ERROR, b"\x02")])
            return
        if self.fault == "m4_bad_proof":
            server_proof = bytes([server_proof[0] ^ 1]) + server_proof[1:]
        reply = [(T_STATE, b"\x04"), (T_PROOF, server_proof)]
        if self.fault == "m4_error_with_proof":
            reply.append((T_ERROR, b"\x02"))
        self.send_items(reply)
        self.srp_key = key
        self.setup_key = hkdf(key, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")

    def setup_m5(self, items):
        sealed = tlv_joined(items, T_ENCRYPTED)
        body = tlv_decode(ChaCha20Poly1305(self.setup_key).decrypt(nonce(b"PS-Msg05"), sealed, b""))
        identifier = tlv_first(body, T_IDENTIFIER)
        public_key = tlv_first(body, T_PUBLIC_KEY)
        sign_value = hkdf(self.srp_key, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
        try:
            Ed25519PublicKey.from_public_bytes(public_key).verify(tlv_first(body, T_SIGNATURE),
                                                                  sign_value + identifier + public_key)
            signature_ok = True
        except InvalidSignature:
            signature_ok = False
        description = opack_decode(tlv_joined(body, T_INFO))
        self.note(step="host_identity", identifier=identifier.decode(), signature_ok=signature_ok,
                  description={k: (v.hex() if isinstance(v, bytes) else v) for k, v in description.items()},
                  description_keys=list(description.keys()), body_items=[k for k, _ in body],
                  m5_items=[(k, len(v)) for k, v in items])
        if not signature_ok:
            self.send_items([(T_STATE, b"\x06"), (T_ERROR, b"\x02")])
            return
        if self.fault == "m6_error":
            self.send_items([(T_STATE, b"\x06"), (T_ERROR, b"\x02")])
            return
        self.register(identifier.decode(), public_key)
        info = {"accountID": self.identifier, "altIRK": self.alt_irk, "model": "iPhone16,1",
                "name": self.config.get("name", "Simulated iPhone"), "remotepairing_udid": "RP-" + self.udid,
                "extra": "ignored by hosts"}
        if self.fault == "m6_bad_info":
            info["altIRK"] = self.alt_irk[:15]
        plain = tlv_encode(tlv_split(T_INFO, opack_encode(info)))
        sealed = bytearray(ChaCha20Poly1305(self.setup_key).encrypt(nonce(b"PS-Msg06"), plain, b""))
        if self.fault == "m6_corrupt":
            sealed[len(sealed) // 2] ^= 0x40
        self.send_items([(T_STATE, b"\x06")] + tlv_split(T_ENCRYPTED, bytes(sealed)))


def main(argv):
    if len(argv) == 5 and argv[1] == "srp-vector":
        a_private, b_private, salt = (bytes.fromhex(arg) for arg in argv[2:5])
        server = SrpServer(salt, b_private)
        A, K, m1, m2 = srp_client_values(a_private, salt, server.public())
        server_K, server_m1, server_m2 = server.key_for(A)
        assert (server_K, server_m1, server_m2) == (K, m1, m2), "client and server sides disagree"
        print(json.dumps({"N": _pad(N).hex(), "A": A.hex(), "B": server.public().hex(), "K": K.hex(),
                          "M1": m1.hex(), "M2": m2.hex()}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
