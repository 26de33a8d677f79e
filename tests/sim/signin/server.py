#!/usr/bin/python3
"""A simulated Apple sign-in service over HTTPS.

URL bag, the two SRP messages (server side of SRP-6a with SHA-256 over the 2048-bit group,
protocols "s2k" and "s2k_fo"), the anisette resync answer (hsc 434), trusted-device and SMS
second factor with scripted outcomes, encrypted server-provided data, app tokens ("apptokens",
checksum checked, token sealed with AES-GCM under the session's "sk"), the 429 answer and the two
machine-provisioning endpoints.

Scenario keys for app tokens (optional): adsid (the session's adsid), app_token (its text),
app_token_status (the sealed "status-code", 200 by default).

Usage: server.py --cert C --key K --scenario scenario.json --record record.jsonl
Prints "PORT <n>" once it listens on 127.0.0.1. Every request is appended to the record file.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import plistlib
import secrets
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73",
    16,
)
G = 2
WIDTH = 256


def H(*parts: bytes) -> bytes:
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part)
    return digest.digest()


def to_bytes(n: int) -> bytes:
    return n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")


def pad(b: bytes) -> bytes:
    return b.rjust(WIDTH, b"\0")


K_MULT = int.from_bytes(H(to_bytes(N), pad(to_bytes(G))), "big")


def password_key(password: str, protocol: str, salt: bytes, iterations: int) -> bytes:
    digest = hashlib.sha256(password.encode()).digest()
    secret = digest.hex().encode() if protocol == "s2k_fo" else digest
    return hashlib.pbkdf2_hmac("sha256", secret, salt, iterations, 32)


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


class State:
    def __init__(self, scenario: dict, record_path: str):
        self.scenario = scenario
        self.record_path = record_path
        self.lock = threading.Lock()
        self.sessions = {}  # "c" -> (b, B, A-less data)
        self.verified = False
        self.resynced = False
        self.rate_limited = 0
        self.spd = None
        self.sms_code_attempts = 0
        self.first_done = False

    def record(self, entry: dict) -> None:
        with self.lock, open(self.record_path, "a") as out:
            out.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None  # set in main

    def log_message(self, *args):  # keep stderr quiet
        pass

    # -- plumbing -------------------------------------------------------------------------------
    def body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def plist(self, value: dict, status: int = 200) -> None:
        self.reply(status, plistlib.dumps(value, fmt=plistlib.FMT_XML), "text/x-xml-plist")

    def json(self, value, status: int = 200) -> None:
        self.reply(status, json.dumps(value).encode(), "application/json")

    def base(self) -> str:
        return f"https://127.0.0.1:{self.server.server_address[1]}"

    def note(self, body: bytes, **extra) -> None:
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        entry.update(extra)
        self.state.record(entry)

    def identity_ok(self) -> bool:
        spd = self.state.spd
        if spd is None:
            return False
        expected = base64.b64encode(f"{spd['adsid']}:{spd['GsIdmsToken']}".encode()).decode()
        return self.headers.get("X-Apple-Identity-Token") == expected

    # -- routes ---------------------------------------------------------------------------------
    def do_GET(self):
        body = b""
        self.note(body)
        scenario = self.state.scenario
        if self.path == "/grandslam/GsService2/lookup":
            urls = {
                "gsService": self.base() + "/grandslam/GsService2",
                "trustedDeviceSecondaryAuth": self.base() + "/auth/verify/trusteddevice",
                "validateCode": self.base() + "/grandslam/GsService2/validate",
                "midStartProvisioning": self.base() + "/grandslam/MidService/startMachineProvisioning",
                "midFinishProvisioning": self.base() + "/grandslam/MidService/finishMachineProvisioning",
            }
            for key in scenario.get("url_bag_omit", []):
                urls.pop(key, None)
            return self.plist({"urls": urls})
        if not self.identity_ok():
            return self.json({"error": "bad identity token"}, 401)
        if self.path == "/auth/verify/trusteddevice":
            return self.reply(200, b"", "text/plain")
        if self.path == "/grandslam/GsService2/validate":
            if self.headers.get("security-code") == scenario.get("device_code"):
                self.state.verified = True
                return self.plist({"Status": {"ec": 0}})
            return self.plist({"Status": {"ec": -21669, "em": "Incorrect verification code."}})
        if self.path == "/auth":
            return self.json({"trustedPhoneNumbers": scenario.get("trusted_numbers", [])})
        return self.json({"error": "unknown path"}, 404)

    def do_PUT(self):
        body = self.body()
        self.note(body)
        if self.path != "/auth/verify/phone" or not self.identity_ok():
            return self.json({"error": "refused"}, 401)
        request = json.loads(body)
        number_id = request["phoneNumber"]["id"]
        outcome = self.state.scenario.get("sms_request", "sent")
        if outcome == "sent":
            return self.json({}, 200)
        if outcome == "already_active":
            numbers = self.state.scenario.get("trusted_numbers", [])
            chosen = next(n for n in numbers if n["id"] == number_id)
            return self.json(
                {
                    "mode": "sms",
                    "type": "verification",
                    "authenticationType": "hsa2",
                    "trustedPhoneNumbers": numbers,
                    "trustedPhoneNumber": chosen,
                    "securityCode": {
                        "length": 6,
                        "tooManyCodesSent": False,
                        "tooManyCodesValidated": False,
                        "securityCodeLocked": False,
                        "securityCodeCooldown": False,
                    },
                },
                412,
            )
        if outcome == "choose_method":
            return self.json(
                {"serviceErrors": [{"code": "-28248", "title": "Choose", "message": "Another method"}]}, 400
            )
        # "too_many": the service refuses to send another code
        return self.json(
            {"serviceErrors": [{"code": "-22981", "title": "Too Many Codes", "message": "Wait before asking again."}]},
            423,
        )

    def do_POST(self):
        body = self.body()
        if self.path == "/auth/verify/phone/securitycode":
            self.note(body)
            if not self.identity_ok():
                return self.json({"error": "refused"}, 401)
            request = json.loads(body)
            if request["securityCode"]["code"] == self.state.scenario.get("sms_code"):
                self.state.verified = True
                return self.json({}, 200)
            return self.json(
                {"serviceErrors": [{"code": "-21669", "title": "Incorrect Code", "message": "Try again."}]}, 400
            )
        if self.path.startswith("/canned/"):
            self.note(body)
            return self.canned(self.path[len("/canned/"):])
        request = plistlib.loads(body)
        if self.path == "/grandslam/MidService/startMachineProvisioning":
            self.note(body)
            device = self.headers.get("X-Mme-Device-Id", "")
            if self.state.scenario.get("provisioning_reply") == "no_spim":
                return self.plist({"Response": {"Status": {"ec": 0}}})
            return self.plist({"Response": {"Status": {"ec": 0}, "spim": b64("spim:" + device)}})
        if self.path == "/grandslam/MidService/finishMachineProvisioning":
            self.note(body)
            device = self.headers.get("X-Mme-Device-Id", "")
            if request["Request"].get("cpim") != b64("cpim:" + device):
                return self.plist({"Response": {"Status": {"ec": -1, "em": "bad cpim"}}})
            if self.state.scenario.get("provisioning_reply") == "no_tk":
                return self.plist({"Response": {"Status": {"ec": 0}, "ptm": b64("ptm:" + device)}})
            return self.plist({"Response": {"Status": {"ec": 0}, "ptm": b64("ptm:" + device), "tk": b64("tk:" + device)}})
        if self.path == "/grandslam/GsService2":
            inner = request["Request"]
            self.note(body, operation=inner.get("o"))
            with self.state.lock:
                limited = self.state.rate_limited < self.state.scenario.get("rate_limit", 0)
                if limited:
                    self.state.rate_limited += 1
            if limited:
                return self.reply(429, b"", "text/plain")
            if inner.get("o") == "init":
                return self.init(inner)
            if inner.get("o") == "complete":
                return self.complete(inner)
            if inner.get("o") == "apptokens":
                return self.app_tokens(inner)
        return self.json({"error": "unknown path"}, 404)

    # -- canned replies for the transport's edge cases ----------------------------------------
    def canned(self, name: str):
        if name == "no_response":
            return self.plist({"Status": {"ec": 0}})
        if name == "string_response":
            return self.plist({"Response": "text"})
        if name == "status_500":
            return self.plist({"Response": {"x": 1}}, 500)
        if name == "status_429":
            return self.reply(429, b"", "text/plain")
        if name == "latin1":
            body = plistlib.dumps({"Response": {"name": "caf\u00e9"}}).decode().replace("UTF-8", "ISO-8859-1")
            return self.reply(200, body.encode("latin-1"), "text/x-xml-plist; charset=ISO-8859-1")
        if name == "redirect":
            self.send_response(302)
            self.send_header("Location", "/canned/latin1")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return None
        if name == "not_plist":
            return self.reply(200, b"<html>secret-token-123</html>", "text/html")
        return self.json({"error": "unknown canned reply"}, 404)

    # -- SRP --------------------------------------------------------------------------------------
    def anisette_ok(self, cpd: dict) -> bool:
        if not self.state.scenario.get("check_anisette"):
            return True
        device = cpd.get("X-Mme-Device-Id", "")
        return cpd.get("X-Apple-I-MD-M") == b64("machine:" + device) and bool(cpd.get("X-Apple-I-MD"))

    def init(self, inner: dict):
        scenario = self.state.scenario
        if scenario.get("resync") and not self.state.resynced:
            self.state.resynced = True
            return self.plist({"Response": {"Status": {"ec": 0, "hsc": 434, "X-Apple-I-MD-DATA": b"resync-data"}}})
        if not self.anisette_ok(inner["cpd"]):
            return self.plist({"Response": {"Status": {"ec": -22421, "em": "Anisette data is not valid."}}})
        if inner.get("u") != scenario["email"]:
            return self.plist({"Response": {"Status": {"ec": -20101, "em": "Unknown Apple ID."}}})
        salt = secrets.token_bytes(16)
        iterations = scenario.get("iterations", 1000)
        protocol = scenario.get("protocol", "s2k")
        p = password_key(scenario["password"], protocol, salt, iterations)
        x = int.from_bytes(H(salt, H(b":", p)), "big")
        v = pow(G, x, N)
        b = int.from_bytes(secrets.token_bytes(32), "big")
        big_b = (K_MULT * v + pow(G, b, N)) % N
        c = "c-" + secrets.token_hex(8)
        with self.state.lock:
            self.state.sessions[c] = (b, to_bytes(big_b), salt, v, bytes(inner["A2k"]))
        return self.plist(
            {
                "Response": {
                    "Status": {"ec": 0},
                    "s": salt,
                    "B": to_bytes(big_b),
                    "i": iterations,
                    "c": c,
                    "sp": scenario.get("advertise_protocol", protocol),
                }
            }
        )

    def complete(self, inner: dict):
        scenario = self.state.scenario
        with self.state.lock:
            session = self.state.sessions.pop(inner.get("c"), None)
        if session is None:
            return self.plist({"Response": {"Status": {"ec": -22406, "em": "Unknown session."}}})
        b, big_b, salt, v, big_a = session
        a_value = int.from_bytes(big_a, "big")
        u = int.from_bytes(H(pad(big_a), pad(big_b)), "big")
        s = pow(a_value * pow(v, u, N), b, N)
        key = H(to_bytes(s))
        mixed = bytes(x ^ y for x, y in zip(H(to_bytes(N)), H(pad(to_bytes(G)))))
        m1 = H(mixed, H(scenario["email"].encode()), salt, big_a, big_b, key)
        if not hmac.compare_digest(m1, bytes(inner["M1"])):
            return self.plist({"Response": {"Status": {"ec": -20101, "em": "Your Apple ID or password was entered incorrectly."}}})
        m2 = bytes(32) if scenario.get("bad_m2") else H(big_a, m1, key)
        spd = {
            "adsid": scenario.get("adsid", "000123-05-" + secrets.token_hex(4)),
            "GsIdmsToken": "gs-" + secrets.token_hex(8),
            "sk": secrets.token_bytes(32),
            "c": secrets.token_bytes(16),
            "t": {"com.apple.gs.idms.pet": {"token": "pet-" + secrets.token_hex(4)}},
        }
        if scenario.get("no_pet"):
            spd["t"] = {}
        self.state.spd = spd
        plain = plistlib.dumps(spd, fmt=plistlib.FMT_XML)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(plain) + padder.finalize()
        cipher_key = hmac.new(key, b"extra data key:", hashlib.sha256).digest()
        iv = hmac.new(key, b"extra data iv:", hashlib.sha256).digest()[:16]
        encryptor = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).encryptor()
        encrypted = encryptor.update(padded) + encryptor.finalize()
        factor = scenario.get("second_factor", "none")
        if "status" in scenario:
            status = dict(scenario["status"])
        elif "first_status" in scenario and not self.state.first_done:
            self.state.first_done = True
            status = dict(scenario["first_status"])
        elif factor == "none" or self.state.verified:
            status = {"ec": 0, "hsc": 200}
        elif factor == "device":
            status = {"ec": 0, "au": "trustedDeviceSecondaryAuth"}
        else:
            status = {"ec": 0, "au": "secondaryAuth"}
        return self.plist({"Response": {"Status": status, "M2": m2, "spd": encrypted}})


    # -- app tokens ---------------------------------------------------------------------------------
    def app_tokens(self, inner: dict):
        spd = self.state.spd
        if spd is None or inner.get("t") != spd["GsIdmsToken"] or inner.get("u") != spd["adsid"]:
            return self.plist({"Response": {"Status": {"ec": -20101, "em": "Not signed in."}}})
        if bytes(inner.get("c", b"")) != spd["c"] or not isinstance(inner.get("cpd"), dict):
            return self.plist({"Response": {"Status": {"ec": -22406, "em": "Bad request."}}})
        apps = inner.get("app", [])
        app = apps[0] if len(apps) == 1 else ""
        expected = hmac.new(spd["sk"], b"apptokens" + spd["adsid"].encode() + app.encode(), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, bytes(inner.get("checksum", b""))):
            return self.plist({"Response": {"Status": {"ec": -22406, "em": "Checksum mismatch."}}})
        sealed = {
            "status-code": self.state.scenario.get("app_token_status", 200),
            "t": {app: {"token": self.state.scenario.get("app_token", "gs-token"), "duration": 3600, "expiry": 1893456000000}},
        }
        nonce = secrets.token_bytes(16)
        encrypted = AESGCM(spd["sk"]).encrypt(nonce, plistlib.dumps(sealed, fmt=plistlib.FMT_XML), b"XYZ")
        return self.plist({"Response": {"Status": {"ec": 0}, "et": b"XYZ" + nonce + encrypted}})


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.scenario) as f:
        scenario = json.load(f)
    Handler.state = State(scenario, args.record)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
